#pragma once
// The load steps of the package's modules, run once by mallorin::load() in this order:
// dictpopper, singleton, staticutils, version.

namespace mallorin::detail {

/// Creates the Global instance unless one exists.
void loadSingleton();

}  // namespace mallorin::detail
