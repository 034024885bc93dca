#include "inifile.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mallorin/errors.hpp>
#include <optional>
#include <set>

#include "testsupport.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

/// `text` with each "\n" turned into the platform's line end, as the writer puts it.
std::string withPlatformLineEnds(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (c == '\n') {
            result += platformLineEnd();
        } else {
            result += c;
        }
    }
    return result;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

/// A fresh folder of its own for each test, removed afterwards.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("inifile-test");
        dir_ = folder_->path();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        folder_.reset();
    }
    std::optional<testsupport::TempFolder> folder_;  ///< owns the folder
    fs::path dir_;
};

#ifndef _WIN32
/// While alive, this process may not make a file longer than `bytes`: writes beyond fail with
/// EFBIG, for root too, which makes a full disk out of any folder.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};                ///< the limits to restore
    void (*previousHandler_)(int);  ///< SIGXFSZ would end the process otherwise
};
#endif

TEST(IniFileParse, Texts) {
    struct Case {
        const char* what;
        std::string_view text;
        std::string_view formatted;  ///< what parse gives, written back with "\n"
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"only blanks and comments", "\n  \n# a\n ; b\n\t#[kb]\n", ""},
        {"section names are exact: [KB] is another section than [kb]",
         "[KB]\nblock-key = yes\n[kb]\nblock-key = no\n",
         "[KB]\nblock-key = yes\n\n[kb]\nblock-key = no\n\n"},
        {"option names are lower-cased, values kept as written", "[kb]\nBlock-Key = YES\n",
         "[kb]\nblock-key = YES\n\n"},
        {"':' separates like '='", "[kb]\nkey-up-delay-ms: 1500\n",
         "[kb]\nkey-up-delay-ms = 1500\n\n"},
        {"the first separator splits", "[s]\na: b = c\nd = e: f\n", "[s]\na = b = c\nd = e: f\n\n"},
        {"blanks around names and values go, inner ones stay",
         "[s]\n \t name \t =  two  words \t \n", "[s]\nname = two  words\n\n"},
        {"no blanks at all", "[s]\na=1\n", "[s]\na = 1\n\n"},
        {"blanks around a section line", "  [s]  \na = 1\n", "[s]\na = 1\n\n"},
        {"blanks inside the brackets belong to the name", "[ kb ]\na = 1\n", "[ kb ]\na = 1\n\n"},
        {"an empty value", "[s]\na =\nb:\n", "[s]\na = \nb = \n\n"},
        {"a ';' or '#' after a value is part of it", "[s]\na = 1 ; not a comment\nb = #2\n",
         "[s]\na = 1 ; not a comment\nb = #2\n\n"},
        {"comments between options", "[s]\n# one\na = 1\n  ; two\nb = 2\n",
         "[s]\na = 1\nb = 2\n\n"},
        {"CR LF line ends", "[kb]\r\nblock-key = yes\r\n\r\n[diff]\r\nshow-welcome = no\r\n",
         "[kb]\nblock-key = yes\n\n[diff]\nshow-welcome = no\n\n"},
        {"no line end after the last line", "[s]\na = 1", "[s]\na = 1\n\n"},
        {"a UTF-8 byte order mark is skipped", "\xEF\xBB\xBF[s]\na = 1\n", "[s]\na = 1\n\n"},
        {"an empty section stays", "[diff]\n[kb]\na = 1\n", "[diff]\n\n[kb]\na = 1\n\n"},
        {"the same option in two sections", "[a]\nx = 1\n[b]\nX = 2\n",
         "[a]\nx = 1\n\n[b]\nx = 2\n\n"},
        {"sections differing in case only", "[kb]\n[KB]\n[Kb]\n", "[kb]\n\n[KB]\n\n[Kb]\n\n"},
        {"text beyond ASCII is kept as bytes", "[s]\nname = Zoë\n", "[s]\nname = Zoë\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.formatted, IniFile::parse(c.text, "config.ini").format("\n"));
    }
}

TEST(IniFileParse, MalformedTexts) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"an option before any section", "# settings\n\nBlock-Key = 1\n[kb]\n",
         "config.ini, line 3: option \"block-key\" comes before any [section] line"},
        {"a section given twice", "[kb]\na = 1\n[diff]\n[kb]\n",
         "config.ini, line 4: section [kb] appears twice"},
        {"an option given twice, compared without case", "[kb]\nblock-key = yes\nBLOCK-KEY: no\n",
         "config.ini, line 3: option \"block-key\" appears twice in section [kb]"},
        {"a line of no known form", "[kb]\nnoequals\n",
         "config.ini, line 2: \"noequals\" is neither a [section] line, a name = value line nor "
         "a comment"},
        {"an open bracket alone", "[\n",
         "config.ini, line 1: \"[\" is not a section line: a name must stand between \"[\" and "
         "\"]\""},
        {"an unclosed section line", "[kb\n",
         "config.ini, line 1: \"[kb\" is not a section line: a name must stand between \"[\" and "
         "\"]\""},
        {"a section without a name", "[]\n",
         "config.ini, line 1: \"[]\" is not a section line: a name must stand between \"[\" and "
         "\"]\""},
        {"an option without a name", "[kb]\n = 5\n",
         "config.ini, line 2: \"= 5\" has no option name"},
        {"CR LF lines are counted as lines", "[kb]\r\n\r\n\r\nx\r\n",
         "config.ini, line 4: \"x\" is neither a [section] line, a name = value line nor a "
         "comment"},
        {"a long line is cut in the message", "[s]\n" + std::string(80, 'x') + "\n",
         "config.ini, line 2: \"" + std::string(60, 'x') +
             "...\" is neither a [section] line, a name = value line nor a comment"},
        {"a cut never splits a UTF-8 character",
         "[s]\n" + std::string(59, 'x') + "\xC3\xAB" + std::string(10, 'z') + "\n",
         "config.ini, line 2: \"" + std::string(59, 'x') +
             "...\" is neither a [section] line, a name = value line nor a comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            IniFile::parse(c.text, "config.ini");
            ADD_FAILURE() << "parsed";
        } catch (const mallorin::ValueError& error) {
            EXPECT_EQ(c.message, error.what());
        }
    }
}

TEST(IniFileGetSet, NamesAndOrder) {
    auto ini = IniFile::parse("[kb]\nBlock-Key = YES\n[KB]\ndelay = 5\n", "config.ini");
    EXPECT_EQ("YES", ini.get("kb", "block-key"));
    EXPECT_EQ("YES", ini.get("kb", "BLOCK-KEY"));
    EXPECT_EQ("5", ini.get("KB", "delay"));
    EXPECT_EQ(std::nullopt, ini.get("kb", "delay"));
    EXPECT_EQ(std::nullopt, ini.get("Kb", "block-key"));
    EXPECT_EQ(std::nullopt, ini.get("none", "block-key"));

    ini.set("kb", "Block-Key", "True");        // replaced in place, name kept lower-case
    ini.set("kb", "Key-Up-Delay-Ms", "1");     // new option: after the others
    ini.set("diff", "show-welcome", "False");  // new section: at the end
    EXPECT_EQ(
        "[kb]\r\nblock-key = True\r\nkey-up-delay-ms = 1\r\n\r\n[KB]\r\ndelay = 5\r\n\r\n"
        "[diff]\r\nshow-welcome = False\r\n\r\n",
        ini.format("\r\n"));
}

TEST(IniFileMerge, FileValuesWinAndNewOnesGoLast) {
    auto memory = IniFile::parse("[a]\nx = 1\ny = 2\n[b]\nz = 3\n[m]\nonly = memory\n", "memory");
    const auto file = IniFile::parse("[b]\nw = 5\nZ = 4\n[c]\nq = 6\n[a]\ny = 7\n[e]\n", "file");
    memory.merge(file);
    // [a] and [b] keep their places and unlisted options; [m], which the file lacks, keeps its
    // value; [c] and the empty [e] follow in the file's order.
    EXPECT_EQ(
        "[a]\nx = 1\ny = 7\n\n[b]\nz = 4\nw = 5\n\n[m]\nonly = memory\n\n[c]\nq = 6\n\n[e]\n\n",
        memory.format("\n"));
}

TEST(IniFileValues, Booleans) {
    const std::pair<std::string_view, std::optional<bool>> cases[] = {
        {"1", true},
        {"yes", true},
        {"true", true},
        {"on", true},
        {"YES", true},
        {"True", true},
        {"oN", true},
        {"0", false},
        {"no", false},
        {"false", false},
        {"off", false},
        {"FALSE", false},
        {"Off", false},
        {"", std::nullopt},
        {"maybe", std::nullopt},
        {"y", std::nullopt},
        {"t", std::nullopt},
        {"2", std::nullopt},
        {"01", std::nullopt},
        {" yes", std::nullopt},
        {"yes ", std::nullopt},
        {"tru", std::nullopt},
        {"truee", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(value, parseIniBoolean(text));
    }
}

TEST(IniFileValues, Integers) {
    const std::pair<std::string_view, std::optional<long long>> cases[] = {
        {"0", 0},
        {"2000", 2000},
        {"-5", -5},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1},
        {"9223372036854775808", std::nullopt},  // beyond 64 bits
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"--5", std::nullopt},
        {"1500.5", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"0x10", std::nullopt},
        {"1 000", std::nullopt},
        {"1_000", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(value, parseIniInteger(text));
    }
}

TEST_F(IniFileTest, ReadGivesNothingWhenTheFileCannotBeOpened) {
    EXPECT_EQ(std::nullopt, IniFile::read(dir_ / "missing.ini"));
    EXPECT_EQ(std::nullopt, IniFile::read(dir_ / "no" / "such" / "folder.ini"));
    EXPECT_EQ(std::nullopt, IniFile::read(dir_));  // a folder opens, but does not read
}

TEST_F(IniFileTest, ReadNamesTheFileInErrors) {
    const auto path = dir_ / "config.ini";
    writeBytes(path, "[kb]\r\nblock-key = yes\r\nblock-key = no\r\n");
    try {
        IniFile::read(path);
        ADD_FAILURE() << "read";
    } catch (const mallorin::ValueError& error) {
        EXPECT_EQ(path.string() + ", line 3: option \"block-key\" appears twice in section [kb]",
                  error.what());
    }
}

TEST_F(IniFileTest, WriteThenReadGivesTheSameDocument) {
    const auto path = dir_ / "config.ini";
    auto ini = IniFile::parse("[diff]\nshow-welcome = False\n\n[kb]\nblock-key = True\n", "x");
    ini.write(path);
    EXPECT_EQ(ini.format(platformLineEnd()), readBytes(path));
    EXPECT_EQ(withPlatformLineEnds("[diff]\nshow-welcome = False\n\n[kb]\nblock-key = True\n\n"),
              readBytes(path));
    const auto back = IniFile::read(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(ini.format("\n"), back->format("\n"));
}

TEST_F(IniFileTest, WriteReplacesWholeAndLeavesNoTemporaryFile) {
    const auto path = dir_ / "config.ini";
    writeBytes(path, "[old]\n" + std::string(10000, '#') + "\n");
    IniFile::parse("[kb]\nblock-key = True\n", "x").write(path);
    EXPECT_EQ(withPlatformLineEnds("[kb]\nblock-key = True\n\n"), readBytes(path));
    EXPECT_EQ(std::set<std::string>{"config.ini"}, namesIn(dir_));

    IniFile().write(path);  // nothing to write: an empty file
    EXPECT_EQ("", readBytes(path));
    EXPECT_EQ(std::set<std::string>{"config.ini"}, namesIn(dir_));
}

#ifndef _WIN32  // POSIX permission bits
TEST_F(IniFileTest, WriteKeepsPermissionsOfTheOldFile) {
    const auto path = dir_ / "config.ini";
    const auto oldMask = ::umask(022);
    IniFile::parse("[s]\na = 1\n", "x").write(path);
    EXPECT_EQ(fs::perms(0644), fs::status(path).permissions() & fs::perms::mask) << "a new file";

    fs::permissions(path, fs::perms(0600));
    IniFile::parse("[s]\na = 2\n", "x").write(path);
    EXPECT_EQ(fs::perms(0600), fs::status(path).permissions() & fs::perms::mask);

    fs::permissions(path, fs::perms(0664));
    IniFile::parse("[s]\na = 3\n", "x").write(path);
    EXPECT_EQ(fs::perms(0664), fs::status(path).permissions() & fs::perms::mask);
    ::umask(oldMask);
}
#endif

TEST_F(IniFileTest, WriteThroughASymbolicLinkReplacesItsTarget) {
    fs::create_directory(dir_ / "real");
    const auto target = dir_ / "real" / "config.ini";
    writeBytes(target, "[old]\n");
    const auto link = dir_ / "config.ini";
    if (!testsupport::makeSymlink(target, link)) {
        GTEST_SKIP() << "no symbolic links here";
    }
    IniFile::parse("[s]\na = 1\n", "x").write(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(withPlatformLineEnds("[s]\na = 1\n\n"), readBytes(target));
    EXPECT_EQ(std::set<std::string>{"config.ini"}, namesIn(dir_ / "real"));
}

TEST_F(IniFileTest, FailedWritesThrowAndKeepTheOldFile) {
    const auto path = dir_ / "config.ini";
    const std::string old = "[kb]\nblock-key = False\n\n";
    const auto ini = IniFile::parse("[kb]\nblock-key = True\nkey-up-delay-ms = 1500\n", "x");

    // The folder is a regular file: nothing can be created in it, root or not.
    writeBytes(dir_ / "plain", "x");
    try {
        ini.write(dir_ / "plain" / "config.ini");
        ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& error) {
#ifdef _WIN32
        EXPECT_EQ(std::errc::no_such_file_or_directory, error.code());  // ERROR_PATH_NOT_FOUND
#else
        EXPECT_EQ(std::errc::not_a_directory, error.code());
#endif
        EXPECT_EQ(dir_ / "plain" / "config.ini", error.path1());
    }

    // The disk fills up halfway through the new content.
    writeBytes(path, old);
#ifndef _WIN32  // Windows has no file size limit of a process to stand for a full disk
    try {
        const FileSizeLimit limit(10);
        ini.write(path);
        ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(std::errc::file_too_large, error.code());
        EXPECT_EQ(path, error.path1());
    }
#endif
    EXPECT_EQ(old, readBytes(path));
    EXPECT_EQ((std::set<std::string>{"config.ini", "plain"}), namesIn(dir_));

    // The target is a folder: the rename fails and the temporary file goes.
    fs::create_directory(dir_ / "folder.ini");
    writeBytes(dir_ / "folder.ini" / "inside", "x");
    EXPECT_THROW(ini.write(dir_ / "folder.ini"), fs::filesystem_error);
    EXPECT_EQ((std::set<std::string>{"config.ini", "folder.ini", "plain"}), namesIn(dir_));
}

#ifndef _WIN32  // POSIX permission bits
TEST_F(IniFileTest, WriteIntoAReadOnlyFolderFails) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    const auto path = dir_ / "config.ini";
    writeBytes(path, "[old]\n");
    fs::permissions(dir_, fs::perms(0555));
    try {
        IniFile::parse("[s]\na = 1\n", "x").write(path);
        ADD_FAILURE() << "written";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(std::errc::permission_denied, error.code());
    }
    fs::permissions(dir_, fs::perms(0755));
    EXPECT_EQ("[old]\n", readBytes(path));
    EXPECT_EQ(std::set<std::string>{"config.ini"}, namesIn(dir_));
}
#endif

}  // namespace
}  // namespace tarnwick
