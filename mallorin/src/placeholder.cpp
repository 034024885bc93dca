// Removed once the package has sources of its own.
