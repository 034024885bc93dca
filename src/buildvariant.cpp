#include "buildvariant.hpp"

#include <algorithm>
#include <mallorin/errors.hpp>
#include <optional>

namespace tarnwick {
namespace {

std::string asciiLower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

}  // namespace

BuildVariant::BuildVariant(const std::vector<std::string>& argv) {
    std::optional<bool> debug;
    if (argv.size() <= 1) {
        debug = false;
        path_ += "src/";
    } else if (argv.size() == 2) {
        const std::string argument = asciiLower(argv[1]);
        if (argument == "debug") {
            debug = true;
        } else if (argument == "release") {
            debug = false;
        }
    }
    if (!debug) {
        throw mallorin::ValueError("Usage: tarnwick [debug|release]");
    }
    isDebug_ = *debug;
    path_ += isDebug_ ? "ui/src" : "ui/build";
}

}  // namespace tarnwick
