#include "programfolder.hpp"

namespace tarnwick::platform {

std::filesystem::path programFolder() {
    // The kernel's link names the executable by absolute path, symlinks already resolved.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace tarnwick::platform
