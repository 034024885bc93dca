#pragma once
// Maps the target of an HTTP request to a file of the UI folder. Everything the page may fetch lies
// inside that folder: a target that would lead outside it (dot segments, encoded or not,
// backslashes, drive letters, NUL, a symbolic link that points out) is refused. No I/O beyond
// looking the path up; no Beast, so the resolver can be tested and fuzzed on its own.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::shell {

/// What became of a request target.
struct StaticPath {
    enum class Outcome {
        found,    ///< `file` is a regular file inside the folder
        missing,  ///< a harmless target naming nothing that exists (404)
        refused,  ///< a target that is malformed or would leave the folder (403)
    };
    Outcome outcome = Outcome::missing;
    std::filesystem::path file;  ///< the canonical path of the file, when found
};

/// Resolves the request target `target` (origin form: "/a/b.html?query") against `folder`.
/// "/" and every target ending in "/" mean that directory's "index.html".
StaticPath resolveStaticPath(const std::filesystem::path& folder, std::string_view target);

/// The Content-Type for a file, chosen by its extension (case-insensitive);
/// "application/octet-stream" for anything unknown.
std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace tarnwick::shell
