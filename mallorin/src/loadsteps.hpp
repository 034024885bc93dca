#pragma once
// The load steps of the package's modules, run once by mallorin::load() in this order:
// dictpopper, singleton, staticutils, version.

namespace mallorin::detail {

/// Nothing to prepare.
void loadDictPopper();

/// Creates the Global instance unless one exists.
void loadSingleton();

/// Reads the operating system's name once; SYSTEM never changes afterwards.
void loadStaticUtils();

/// Nothing to prepare.
void loadVersion();

}  // namespace mallorin::detail
