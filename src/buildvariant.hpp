#pragma once
// The parsed command line: which variant of the page to show, and from which folder.

#include <string>
#include <vector>

namespace tarnwick {

class BuildVariant {
public:
    /// Parses the argument vector (the program name first). No argument: the release variant from
    /// "src/ui/build"; exactly one argument "debug" or "release" in any case: that variant from
    /// "ui/src" or "ui/build". Anything else fails with mallorin::ValueError carrying
    /// "Usage: tarnwick [debug|release]".
    explicit BuildVariant(const std::vector<std::string>& argv);

    /// True for the debug variant, whose page comes from the development server.
    bool isDebug() const noexcept { return isDebug_; }

    /// The UI folder, relative to the working directory, with forward slashes.
    const std::string& path() const noexcept { return path_; }

private:
    bool isDebug_ = false;  ///< the variant
    std::string path_;      ///< the UI folder
};

}  // namespace tarnwick
