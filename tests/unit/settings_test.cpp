// The settings store of the real App, against real files in a folder of each test's own.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mallorin/errors.hpp>
#include <memory>

#include "kbdhook.hpp"
#include "shell/scheduler.hpp"
#include "shell/uishell.hpp"
#include "tarnwick.hpp"
#include "testkeyboard.hpp"
#include "testsupport.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

/// setKbBlockKey hands the value to the keyboard hook, which exists once per process. Over the
/// recording library: on Windows the production hook would need kbdhook.dll beside the test.
class KeyboardEnvironment : public ::testing::Environment {
public:
    void SetUp() override { testkeyboard::hook(); }
};
[[maybe_unused]] ::testing::Environment* const keyboard =
    ::testing::AddGlobalTestEnvironment(new KeyboardEnvironment);

std::string readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

/// A settings file as the App wrote it, with each of the platform's line ends read as "\n". Any
/// other line end fails the test.
std::string readWritten(const fs::path& path) {
    const std::string bytes = readBytes(path);
    const std::string_view lineEnd = platformLineEnd();
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, lineEnd.size(), lineEnd) == 0) {
            text += '\n';
            at += lineEnd.size();
            continue;
        }
        if (bytes[at] == '\r' || bytes[at] == '\n') {
            ADD_FAILURE() << "a line end that is not the platform's at byte " << at;
        }
        text += bytes[at++];
    }
    return text;
}

#ifdef _WIN32
/// While alive, another program holds the file open without letting it be replaced, as a virus
/// scanner or an editor may: every write of it fails.
class FileHeldOpen {
public:
    explicit FileHeldOpen(const fs::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileHeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    FileHeldOpen(const FileHeldOpen&) = delete;
    FileHeldOpen& operator=(const FileHeldOpen&) = delete;

    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;  ///< open for reading, sharing neither writes nor deletion
};
#else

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

/// Each test gets a fresh folder as APPDATA, with the Ambrin folder made as start() makes it, and
/// builds its App once the environment is as it wants. A UI shell exists but is never started.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("settings-test");
        dir_ = folder_->path();
        workingDir_ = fs::current_path();
        testsupport::setEnvironment("APPDATA", testsupport::utf8(dir_ / "appdata"));
        config_ = dir_ / "appdata" / "Ambrin" / "config.ini";
        fs::create_directories(config_.parent_path());
    }

    void TearDown() override {
        app_.reset();
        testsupport::setEnvironment("APPDATA", std::nullopt);
        fs::current_path(workingDir_);
        folder_.reset();
    }

    /// A new App: the settings location is taken from the environment now.
    App& makeApp() {
        app_ = std::make_unique<App>(shell_, WsAddress{std::nullopt, 0});
        return *app_;
    }

    /// What a read gives, as text: the value, or the ValueError's message with the settings
    /// location written as $CONFIG.
    template <class Read>
    std::string outcome(Read read) {
        try {
            const auto value = read();
            if constexpr (std::is_same_v<decltype(value), const bool>) {
                return value ? "true" : "false";
            } else {
                return std::to_string(value);
            }
        } catch (const mallorin::ValueError& error) {
            std::string message = error.what();
            const std::string location = App::CONFIG().string();
            for (auto at = message.find(location); at != std::string::npos;
                 at = message.find(location)) {
                message.replace(at, location.size(), "$CONFIG");
            }
            return "ValueError: " + message;
        }
    }

    std::optional<testsupport::TempFolder> folder_;  ///< owns dir_
    fs::path dir_;         ///< everything the test makes, removed afterwards
    fs::path workingDir_;  ///< to return to after a test that moved
    fs::path config_;      ///< where the App keeps its settings under APPDATA
    shell::Scheduler scheduler_;
    shell::UiShell shell_{scheduler_};
    std::unique_ptr<App> app_;
};

TEST_F(SettingsTest, ReadsOfStoredTexts) {
    struct Case {
        const char* what;
        std::optional<std::string_view> file;  ///< none: no settings file at all
        std::string welcome, block, delay;     ///< what the three reads give
    };
    const std::string notWhole =
        "ValueError: The setting \"key-up-delay-ms\" in section [kb] of "
        "$CONFIG is ";
    const std::string notBoolean =
        "ValueError: The setting \"block-key\" in section [kb] of "
        "$CONFIG is ";
    const std::string booleans = ", which is not a boolean (true/false, yes/no, on/off, 1/0)";
    const std::string twice =
        "ValueError: $CONFIG, line 3: option \"block-key\" appears twice in section [kb]";
    const Case cases[] = {
        {"no file: the defaults", std::nullopt, "true", "false", "2000"},
        {"an empty file", "", "true", "false", "2000"},
        {"option names in any case", "[kb]\nBlock-Key = YES\n", "true", "true", "2000"},
        {"[KB] is another section than [kb]", "[KB]\nblock-key = yes\nkey-up-delay-ms = 5\n",
         "true", "false", "2000"},
        {"all three, CR LF, ':' and blanks",
         "[diff]\r\nshow-welcome: off\r\n[kb]\r\n  block-key =on\r\nkey-up-delay-ms =  1500 \r\n",
         "false", "true", "1500"},
        {"comments are not options", "# mine\n[kb]\n; block-key = yes\nblock-key = 0\n", "true",
         "false", "2000"},
        {"a delay of 0", "[kb]\nkey-up-delay-ms = 0\n", "true", "false", "0"},
        {"a negative delay", "[kb]\nkey-up-delay-ms = -5\n", "true", "false", "-5"},
        {"a fraction is no whole number", "[kb]\nkey-up-delay-ms = 1500.5\n", "true", "false",
         notWhole + "\"1500.5\", which is not a whole number"},
        {"letters are no whole number", "[kb]\nkey-up-delay-ms = abc\n", "true", "false",
         notWhole + "\"abc\", which is not a whole number"},
        {"an empty value is no whole number", "[kb]\nkey-up-delay-ms =\n", "true", "false",
         notWhole + "\"\", which is not a whole number"},
        {"beyond 64 bits", "[kb]\nkey-up-delay-ms = 99999999999999999999\n", "true", "false",
         notWhole + "\"99999999999999999999\", which is not a whole number"},
        {"maybe is no boolean", "[kb]\nblock-key = maybe\n", "true",
         notBoolean + "\"maybe\"" + booleans, "2000"},
        {"an empty value is no boolean", "[kb]\nblock-key =\n", "true",
         notBoolean + "\"\"" + booleans, "2000"},
        {"a file that is not INI fails every read", "[kb]\nblock-key = yes\nBlock-Key = no\n",
         twice, twice, twice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(config_);
        if (c.file) {
            writeBytes(config_, *c.file);
        }
        App& app = makeApp();
        EXPECT_EQ(c.welcome, outcome([&] { return app.getShowWelcome(); }));
        EXPECT_EQ(c.block, outcome([&] { return app.getKbBlockKey(); }));
        EXPECT_EQ(c.delay, outcome([&] { return app.getKbKeyUpDelayMs(); }));
        EXPECT_EQ(c.file.has_value(), fs::exists(config_)) << "reads never write";
    }
}

TEST_F(SettingsTest, WritesFromNoFile) {
    App& app = makeApp();
    EXPECT_EQ(config_, App::CONFIG());
    EXPECT_TRUE(app.getShowWelcome());
    EXPECT_FALSE(fs::exists(config_));

    app.resetShowWelcome();
    app.setKbBlockKey(true);
    app.setKbKeyUpDelayMs(1500);
    EXPECT_EQ(
        "[diff]\nshow-welcome = False\n\n"
        "[kb]\nblock-key = True\nkey-up-delay-ms = 1500\n\n",
        readWritten(config_));
    EXPECT_FALSE(app.getShowWelcome());
    EXPECT_TRUE(app.getKbBlockKey());
    EXPECT_EQ(1500, app.getKbKeyUpDelayMs());

    app.setKbBlockKey(false);
    app.setKbKeyUpDelayMs(-5);
    EXPECT_EQ(
        "[diff]\nshow-welcome = False\n\n"
        "[kb]\nblock-key = False\nkey-up-delay-ms = -5\n\n",
        readWritten(config_));
    EXPECT_EQ(-5, app.getKbKeyUpDelayMs());
}

TEST_F(SettingsTest, WithoutAppDataTheFileIsInTheWorkingDirectory) {
    for (const char* appData : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(appData ? "APPDATA empty" : "APPDATA not set");
        const auto cwd = dir_ / (appData ? "empty" : "unset");
        fs::create_directory(cwd);
        fs::current_path(cwd);
        testsupport::setEnvironment("APPDATA",
                                    appData ? std::optional<std::string>(appData) : std::nullopt);
        App& app = makeApp();
        EXPECT_EQ(fs::path("config.ini"), App::CONFIG());
        EXPECT_EQ(2000, app.getKbKeyUpDelayMs());
        EXPECT_FALSE(fs::exists(cwd / "config.ini"));
        app.setKbKeyUpDelayMs(1500);
        EXPECT_EQ("[kb]\nkey-up-delay-ms = 1500\n\n", readWritten(cwd / "config.ini"));
    }
}

TEST_F(SettingsTest, WritesKeepWhatWasReadAsItWasWritten) {
    struct Case {
        const char* what;
        std::string_view file;
        std::function<void(App&)> change;
        std::string_view written;
    };
    const Case cases[] = {
        {"an option's text stays as read until its own setter changes it",
         "[kb]\nBlock-Key = YES\n", [](App& app) { app.setKbKeyUpDelayMs(1500); },
         "[kb]\nblock-key = YES\nkey-up-delay-ms = 1500\n\n"},
        {"the setter writes its own text", "[kb]\nBlock-Key = YES\n",
         [](App& app) { app.setKbBlockKey(true); }, "[kb]\nblock-key = True\n\n"},
        {"[KB] is written back beside a new [kb]", "[KB]\nblock-key = yes\n",
         [](App& app) { app.setKbBlockKey(true); },
         "[KB]\nblock-key = yes\n\n[kb]\nblock-key = True\n\n"},
        {"comments vanish; the file's order first, then what was added",
         "# mine\n[kb]\n; a comment\nkey-up-delay-ms = 900\n\n[other]\nX = 1\n",
         [](App& app) {
             app.resetShowWelcome();
             app.setKbBlockKey(true);
         },
         "[kb]\nkey-up-delay-ms = 900\nblock-key = True\n\n[other]\nx = 1\n\n"
         "[diff]\nshow-welcome = False\n\n"},
        {"a value that did not read is replaced by a write",
         "[diff]\nshow-welcome = maybe\n[kb]\nblock-key = maybe\n",
         [](App& app) { app.setKbBlockKey(false); },
         "[diff]\nshow-welcome = maybe\n\n[kb]\nblock-key = False\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(config_, c.file);
        App& app = makeApp();
        app.getKbKeyUpDelayMs();  // the first read of a run, as start() makes it
        c.change(app);
        EXPECT_EQ(c.written, readWritten(config_));
    }
}

TEST_F(SettingsTest, AFileChangedByHandBetweenReadAndWrite) {
    App& app = makeApp();
    writeBytes(config_, "[kb]\nblock-key = yes\nkey-up-delay-ms = 1500\n");
    EXPECT_TRUE(app.getKbBlockKey());

    // Deleted by hand: the last value read stays, and the next write puts it back.
    writeBytes(config_, "[kb]\nblock-key = yes\n");
    EXPECT_EQ(1500, app.getKbKeyUpDelayMs());
    // Changed by hand: the next read sees it at once.
    writeBytes(config_, "[kb]\nblock-key = no\n");
    EXPECT_FALSE(app.getKbBlockKey());
    app.resetShowWelcome();
    EXPECT_EQ("[kb]\nblock-key = no\nkey-up-delay-ms = 1500\n\n[diff]\nshow-welcome = False\n\n",
              readWritten(config_));

    // Added or changed by another program after the last read: the write does not read first,
    // so the added option disappears and the changed one reverts.
    writeBytes(config_, "[kb]\nblock-key = yes\nkey-up-delay-ms = 1500\nnew = 1\n[new]\nx = 1\n");
    app.setKbKeyUpDelayMs(700);
    EXPECT_EQ("[kb]\nblock-key = no\nkey-up-delay-ms = 700\n\n[diff]\nshow-welcome = False\n\n",
              readWritten(config_));
}

TEST_F(SettingsTest, AFailedWriteKeepsTheFileAndChangesMemory) {
    const std::string old = "[kb]\nblock-key = False\n\n";
    writeBytes(config_, old);
    App& app = makeApp();
    EXPECT_FALSE(app.getKbBlockKey());
    {
#ifdef _WIN32
        const FileHeldOpen held(config_);
        ASSERT_TRUE(held.held());
#else
        const FileSizeLimit limit(1);  // a full disk
#endif
        EXPECT_THROW(app.setKbBlockKey(true), fs::filesystem_error);
        EXPECT_THROW(app.setKbKeyUpDelayMs(1500), fs::filesystem_error);
    }
    EXPECT_EQ(old, readBytes(config_));
    EXPECT_EQ(
        1, std::distance(fs::directory_iterator(config_.parent_path()), fs::directory_iterator()))
        << "no temporary file left";

    // The file holds block-key, so a read brings its value back; it lacks the delay, so the
    // value that failed to reach the disk is what memory holds.
    EXPECT_FALSE(app.getKbBlockKey());
    EXPECT_EQ(1500, app.getKbKeyUpDelayMs());

    // The next write that succeeds brings the file up to memory.
    app.resetShowWelcome();
    EXPECT_EQ("[kb]\nblock-key = False\nkey-up-delay-ms = 1500\n\n[diff]\nshow-welcome = False\n\n",
              readWritten(config_));
}

}  // namespace
}  // namespace tarnwick
