#pragma once
// The utility package mallorin: DictPopper, Global, Singleton, StaticUtils and its version.
// A program calls mallorin::load() first thing in main(), before it uses any of them.

#include "mallorin/dictpopper.hpp"
#include "mallorin/errors.hpp"
#include "mallorin/singleton.hpp"
#include "mallorin/staticutils.hpp"
#include "mallorin/value.hpp"
#include "mallorin/version.hpp"

namespace mallorin {

/// Loads the package: runs the load steps of its modules in the order dictpopper, singleton
/// (creates the Global instance), staticutils (fixes the operating system's name), version.
/// Calling it again does nothing. Call it on the main thread before other threads start.
void load();

}  // namespace mallorin
