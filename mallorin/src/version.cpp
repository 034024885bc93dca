#include "mallorin/version.hpp"

#include "loadsteps.hpp"

namespace mallorin::detail {

// The version is a constant: loading the module has nothing to do.
void loadVersion() {}

}  // namespace mallorin::detail
