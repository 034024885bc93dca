// The mapping of request targets to files of the UI folder: what is served, and every way out of
// the folder that must be refused.

#include "shell/staticfiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "testsupport.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::shell::contentTypeFor;
using tarnwick::shell::resolveStaticPath;
using Outcome = tarnwick::shell::StaticPath::Outcome;

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

/// A temporary tree: root/ui is the UI folder, root/outside holds a secret next to it, and
/// symbolic links lead from the folder to both places (where links can be made: not with
/// mingw-w64's library on Windows, whose rows are then passed over).
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.emplace("staticfiles");
        root_ = tree_->path();
        ui_ = root_ / "ui";
        writeFile(ui_ / "index.html", "<p>home</p>");
        writeFile(ui_ / "app.js", "1");
        writeFile(ui_ / "sub" / "index.html", "<p>sub</p>");
        writeFile(ui_ / "sub" / "page.html", "<p>page</p>");
        writeFile(ui_ / "with space.txt", "space");
        writeFile(ui_ / "%2e%2e" / "literal.txt", "literal");
        writeFile(root_ / "outside" / "secret.txt", "SECRET");
        writeFile(root_ / "ui-sibling" / "secret.txt", "SECRET");
        using tarnwick::testsupport::makeSymlink;
        links_ = makeSymlink("../outside/secret.txt", ui_ / "link-out.txt") &&
                 makeSymlink("../outside", ui_ / "dir-out", true) &&
                 makeSymlink(root_ / "outside" / "secret.txt", ui_ / "absolute-link.txt") &&
                 makeSymlink("index.html", ui_ / "alias.html") &&
                 makeSymlink("sub", ui_ / "sub-alias", true) &&
                 makeSymlink("../ui-sibling", ui_ / "sibling-link", true);
    }

    /// Whether `target` goes through one of the links, which this platform could not make.
    bool needsMissingLink(std::string_view target) const {
        if (links_) {
            return false;
        }
        for (const char* link : {"link-out", "dir-out", "absolute-link", "alias", "sibling-link"}) {
            if (target.find(link) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    }

    std::optional<tarnwick::testsupport::TempFolder> tree_;  ///< owns the temporary tree
    fs::path root_;                                          ///< the temporary tree
    fs::path ui_;                                            ///< the UI folder inside it
    bool links_ = false;                                     ///< the symbolic links exist
};

TEST_F(StaticFilesTest, ServesFilesInsideTheFolder) {
    const struct {
        const char* target;
        const char* file;  // relative to the UI folder, as canonical
    } cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html?v=3#top", "index.html"},  // query and fragment are not part of the path
        {"/app.js", "app.js"},
        {"/sub/", "sub/index.html"},
        {"/sub/page.html", "sub/page.html"},
        {"//sub//page.html", "sub/page.html"},  // empty segments add nothing
        {"/%73ub/page.html", "sub/page.html"},  // %73 is "s"
        {"/with%20space.txt", "with space.txt"},
        {"/%252e%252e/literal.txt", "%2e%2e/literal.txt"},  // decoded once: a literal name
        {"/alias.html", "index.html"},                      // a link that stays inside
        {"/sub-alias/page.html", "sub/page.html"},          // a folder link that stays inside
    };
    for (const auto& c : cases) {
        if (needsMissingLink(c.target)) {
            continue;
        }
        SCOPED_TRACE(c.target);
        const auto resolved = resolveStaticPath(ui_, c.target);
        EXPECT_EQ(resolved.outcome, Outcome::found);
        EXPECT_EQ(resolved.file, fs::canonical(ui_ / c.file));
    }
}

TEST_F(StaticFilesTest, RefusesEveryWayOutOfTheFolder) {
    const char* cases[] = {
        "/../outside/secret.txt",                 // plain dot segments
        "/sub/../../outside/secret.txt",          // deeper
        "/%2e%2e/outside/secret.txt",             // encoded dots
        "/%2E%2E/outside/secret.txt",             // upper-case escapes
        "/.%2e/outside/secret.txt",               // half encoded
        "/..%2foutside%2fsecret.txt",             // encoded slash
        "/sub/..%2f..%2foutside/secret.txt",      // both
        "/..\\outside\\secret.txt",               // backslashes (Windows separators)
        "/sub%5c..%5c..%5coutside%5csecret.txt",  // encoded backslashes
        "/..",                                    // bare
        "/./index.html",                          // a single dot is no name either
        "/index.html.",                           // Windows would trim the dot: another name
        "/index.html%20",                         // or the blank
        "/link-out.txt",                          // a link that points out
        "/absolute-link.txt",                     // an absolute link that points out
        "/dir-out/secret.txt",                    // a folder link that points out
        "/%00/index.html",                        // NUL
        "/index.html%00.txt",                     // NUL in the middle of a name
        "/C:/Windows/win.ini",                    // a drive
        "/index.html:stream",                     // an alternate data stream
        "/nul",                                   // Windows device names
        "/sub/CON.txt",
        "/com1",
        "/a%0d%0ab",  // control characters
        "/%zz",       // broken escapes
        "/%2",
        "http://127.0.0.1/index.html",  // absolute form
        "*",                            // asterisk form
        "",                             // nothing
        "index.html",                   // no leading slash
        "/sibling-link/secret.txt",     // a sibling folder whose name starts alike
    };
    for (const char* target : cases) {
        if (needsMissingLink(target)) {
            continue;
        }
        SCOPED_TRACE(target);
        const auto resolved = resolveStaticPath(ui_, target);
        EXPECT_EQ(resolved.outcome, Outcome::refused);
        EXPECT_TRUE(resolved.file.empty());
    }
}

TEST_F(StaticFilesTest, MissingFilesAndFoldersAreNotFound) {
    const char* cases[] = {
        "/missing.html",
        "/sub",                     // a folder without the slash: not a file
        "/sub/missing/",            // a folder that does not exist
        "/outside/secret.txt",      // names inside the folder only
        "/tmp/outside/secret.txt",  // an absolute path is a path inside the folder
        "//etc/passwd",
    };
    for (const char* target : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(resolveStaticPath(ui_, target).outcome, Outcome::missing);
    }
    // A folder that does not exist serves nothing.
    EXPECT_EQ(resolveStaticPath(root_ / "no-such-folder", "/").outcome, Outcome::missing);
}

TEST_F(StaticFilesTest, OddTargetsAreNeverFound) {
    const std::string secret = (root_ / "outside" / "secret.txt").string();
    const std::string cases[] = {
        secret,         // the secret's absolute path as the target
        "/" + secret,   // and with one more slash
        "/%ff%fe.txt",  // not UTF-8 (refused where names are UTF-16, missing elsewhere)
    };
    for (const auto& target : cases) {
        SCOPED_TRACE(target);
        EXPECT_NE(resolveStaticPath(ui_, target).outcome, Outcome::found);
    }
}

TEST(ContentTypes, ByExtension) {
    const struct {
        const char* file;
        const char* type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"icon.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"data.json", "application/json"},
        {"app.js.map", "application/json"},
        {"font.woff2", "font/woff2"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"photo.JPG", "image/jpeg"},
        {"README", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(contentTypeFor(c.file), c.type);
    }
}

}  // namespace
