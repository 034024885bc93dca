// The static-file resolver: for any request target, a file it hands out is a regular file inside
// the UI folder, never the file beside the folder that the fixture's symbolic links point to.
//
// The fixture (made once per process in a temporary folder):
//   secret.txt                 outside the UI folder
//   ui/index.html  ui/assets/app.js  ui/sub/index.html  ui/weird name.txt  ui/%41.txt
//   ui/link-out -> ../secret.txt   ui/dir-out -> ..   ui/abs-out -> <root>   ui/link-in ->
//   assets/app.js

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "shell/staticfiles.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::shell::StaticPath;

fs::path root;    ///< the temporary folder holding the fixture
fs::path folder;  ///< the UI folder, canonical

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

void removeFixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "cannot make the fixture folder");
    root = pattern;
    std::atexit(removeFixture);
    const fs::path ui = root / "ui";
    fs::create_directories(ui / "assets");
    fs::create_directories(ui / "sub");
    writeFile(root / "secret.txt", "secret");
    writeFile(ui / "index.html", "<!doctype html>");
    writeFile(ui / "assets" / "app.js", "0");
    writeFile(ui / "sub" / "index.html", "<!doctype html>");
    writeFile(ui / "weird name.txt", "w");
    writeFile(ui / "%41.txt", "a");
    fs::create_symlink("../secret.txt", ui / "link-out");
    fs::create_directory_symlink("..", ui / "dir-out");
    fs::create_directory_symlink(root, ui / "abs-out");
    fs::create_symlink("assets/app.js", ui / "link-in");
    folder = fs::canonical(ui);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const StaticPath resolved = tarnwick::shell::resolveStaticPath(folder, target);
    if (resolved.outcome != StaticPath::Outcome::found) {
        check(resolved.file.empty(), "a path comes with a refusal");
        return 0;
    }
    const std::string file = resolved.file.string();
    const std::string prefix = folder.string() + "/";
    check(file.compare(0, prefix.size(), prefix) == 0, "a found file lies outside the folder");
    check(file.find("/../") == std::string::npos && file.find("/./") == std::string::npos,
          "a found path is not canonical");
    check(fs::is_regular_file(resolved.file), "a found path is no regular file");
    check(fs::canonical(resolved.file) == resolved.file, "a found path is not canonical");
    (void)tarnwick::shell::contentTypeFor(resolved.file);
    return 0;
}
