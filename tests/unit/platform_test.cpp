// The platform layer against the real system: network interfaces, the program's own folder,
// loading libraries by absolute path only, finding and starting programs (argvecho writes down
// how it was started), the browser search and launch (on Windows: App Paths and the program
// folders), and the settings file under an APPDATA with letters beyond ASCII.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mallorin/errors.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/browsersearch.hpp"
#include "platform/nativelibrary.hpp"
#include "platform/netif.hpp"
#include "platform/process.hpp"
#include "platform/programfolder.hpp"
#include "shell/browser.hpp"
#include "shell/scheduler.hpp"
#include "shell/uishell.hpp"
#include "tarnwick.hpp"
#include "testkeyboard.hpp"
#include "testsupport.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::fromUtf8;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;
using testsupport::utf8;

/// A folder name that no single-byte code page holds entirely.
const std::string NON_ASCII_NAME = "Zoë Ålund 日本";

std::string readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

/// argvecho's file name under `stem`: with ".exe" on Windows.
fs::path programName(const std::string& stem) {
#ifdef _WIN32
    return stem + ".exe";
#else
    return stem;
#endif
}

/// A copy of argvecho at `path`, folders made as needed.
fs::path installEcho(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(ARGVECHO_PATH, path, fs::copy_options::overwrite_existing);
    return path;
}

/// What argvecho wrote down: its folder and its command line, its own name first.
struct Echo {
    std::string folder;
    std::vector<std::string> arguments;
};

Echo readEcho(const fs::path& file) {
    const std::string bytes = readBytes(file);
    std::vector<std::string> records;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = bytes.find('\0', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a record without its end";
            break;
        }
        records.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (records.empty()) {
        ADD_FAILURE() << "argvecho wrote nothing to " << file;
        return {};
    }
    return {records.front(), std::vector<std::string>(records.begin() + 1, records.end())};
}

/// Starts `program` with `arguments`, waits for its end and returns what it wrote down.
Echo runEcho(const fs::path& program, const std::vector<std::string>& arguments,
             const fs::path& record) {
    fs::remove(record);
    const ScopedEnvironment out("ARGVECHO_OUT", utf8(record));
    auto process = platform::Process::spawn(program, arguments);
    const auto status = process.wait(60s);
    EXPECT_TRUE(status) << "argvecho still runs";
    if (status) {
        EXPECT_EQ(status->code, 0);
        EXPECT_FALSE(status->signalled);
    }
    return readEcho(record);
}

// ---- network interfaces ----

TEST(NetworkInterfacesTest, ListsTheLoopbackAddressAndOnlyDottedIpv4) {
    const auto interfaces = platform::networkInterfaces();
    ASSERT_FALSE(interfaces.empty());
    bool loopback = false;
    for (const auto& networkInterface : interfaces) {
        SCOPED_TRACE(networkInterface.name);
        std::cout << "interface \"" << networkInterface.name << "\":";
        EXPECT_FALSE(networkInterface.name.empty());
        for (const auto& address : networkInterface.ipv4) {
            std::cout << " " << address;
            boost::system::error_code error;
            const auto parsed = boost::asio::ip::make_address_v4(address, error);
            EXPECT_FALSE(error) << address;
            EXPECT_EQ(parsed.to_string(), address) << "not plain dotted decimal";
            loopback = loopback || address == "127.0.0.1";
        }
        std::cout << "\n";
    }
    EXPECT_TRUE(loopback) << "no interface lists 127.0.0.1";
    // The choice made from them never takes the loopback address.
    EXPECT_NE(App::getWsAddress().host, std::optional<std::string>("127.0.0.1"));
}

// ---- the program's own folder and library loading ----

TEST(ProgramFolderTest, IsWhereTheProgramLiesWhateverTheWorkingDirectory) {
    const TempFolder root("platform-folder");
    const fs::path folder = root.path() / fromUtf8(NON_ASCII_NAME) / "bin";
    const fs::path program = installEcho(folder / programName("argvecho"));
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    const Echo echo = runEcho(program, {}, root.path() / "record");
    fs::current_path(before);
    EXPECT_TRUE(fromUtf8(echo.folder).is_absolute()) << echo.folder;
    EXPECT_TRUE(fs::equivalent(fromUtf8(echo.folder), folder)) << echo.folder;
}

TEST(NativeLibraryLoadTest, LoadsByAbsolutePathOnlyEvenFromItsOwnFolder) {
    const fs::path library = fs::path(KBDHOOK_RECORDER_PATH).lexically_normal();
    const fs::path before = fs::current_path();
    // From the library's own folder, any search would find it by name.
    fs::current_path(library.parent_path());
    struct Case {
        const char* what;
        fs::path path;
        bool loads;
    };
    std::vector<Case> cases = {
        {"the absolute path", library, true},
        {"the absolute path, preferred separators", fs::path(library).make_preferred(), true},
        {"the absolute path through ..",
         library.parent_path() / ".." / library.parent_path().filename() / library.filename(),
         true},
        {"the bare name", library.filename(), false},
        {"a relative path", fs::path(".") / library.filename(), false},
    };
#ifdef _WIN32
    cases.push_back({"a drive-relative path", library.root_name() / library.filename(), false});
    cases.push_back({"a path from the drive's root, without the drive",
                     library.root_directory() / library.relative_path(), false});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const platform::NativeLibrary loaded(c.path);
            EXPECT_TRUE(c.loads) << "loaded " << c.path;
            EXPECT_NE(loaded.get(platform::LibrarySymbol<std::int32_t (*)()>("init")), nullptr);
        } catch (const std::system_error& error) {
            EXPECT_FALSE(c.loads) << error.what();
            EXPECT_EQ(error.code(), platform::NativeLibraryError::LOAD_FAILED);
            EXPECT_THAT(error.what(), HasSubstr("the path is not absolute"));
        }
    }
    fs::current_path(before);

    // A library that is not there: the loader's own message, naming the path.
    const fs::path missing = library.parent_path() / ("no-such-library" + std::string(".dll"));
    try {
        const platform::NativeLibrary loaded(missing);
        ADD_FAILURE() << "loaded " << missing;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), platform::NativeLibraryError::LOAD_FAILED);
        EXPECT_THAT(error.what(), HasSubstr("no-such-library"));
    }
}

// ---- finding and starting programs ----

TEST(ProcessTest, ArgumentsArriveUnchanged) {
    const TempFolder root("platform-process");
    // A program folder with blanks and letters beyond ASCII, as under "Program Files".
    const fs::path program = installEcho(root.path() / "Program Files (x86)" /
                                         fromUtf8(NON_ASCII_NAME) / programName("argvecho"));
    const struct {
        const char* what;
        std::vector<std::string> arguments;
    } cases[] = {
        {"none", {}},
        {"plain words", {"a", "b", "c"}},
        {"empty ones", {"", "x", ""}},
        {"blanks and tabs", {"two words", "tab\there", " leading", "trailing "}},
        {"quotes", {"say \"hi\"", "\"", "\"\"", "a\"b\"c", "\"quoted\""}},
        {"trailing backslashes",
         {"trailing\\", "C:\\Program Files\\", "with blank\\", "two\\\\", "\\\\server\\share\\"}},
        {"backslashes before quotes", {"\\\"", "a\\\\\"b", "end\\\"", "\\\\\""}},
        {"backslashes inside", {"C:\\Users\\Zoë\\AppData", "a\\\\b", "\\"}},
        {"letters beyond ASCII", {NON_ASCII_NAME, "ü", "🙂"}},
        {"a browser's",
         {"--app=http://127.0.0.1:31876/index.html", "--window-size=326,575",
          "--user-data-dir=C:\\Users\\" + NON_ASCII_NAME + "\\AppData\\Local\\Ambrin\\x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Echo echo = runEcho(program, c.arguments, root.path() / "record");
        ASSERT_FALSE(echo.arguments.empty());
        EXPECT_EQ(fromUtf8(echo.arguments.front()), program);
        EXPECT_EQ(std::vector<std::string>(echo.arguments.begin() + 1, echo.arguments.end()),
                  c.arguments);
    }
}

TEST(ProcessTest, WaitGivesTheExitStatusOnceTheProgramHasEnded) {
    const ScopedEnvironment status("ARGVECHO_EXIT", "7");
    const ScopedEnvironment sleep("ARGVECHO_SLEEP_MS", "3000");
    auto process = platform::Process::spawn(ARGVECHO_PATH, {});
    EXPECT_GT(process.id(), 0);
    EXPECT_EQ(process.wait(0ms), std::nullopt) << "ended before its sleep";
    const auto ended = process.wait(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 7);
    EXPECT_FALSE(ended->signalled);
    const auto again = process.wait(0ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 7);
}

TEST(ProcessTest, AProgramThatIsNotThereIsASystemError) {
    const TempFolder root("platform-missing");
    EXPECT_THROW(platform::Process::spawn(root.path() / programName("missing"), {"x"}),
                 std::system_error);
    EXPECT_THROW(platform::Process::spawn(root.path(), {}), std::system_error);  // a folder
#ifdef _WIN32
    // Arguments are UTF-8; anything else cannot become a Windows command line.
    EXPECT_THROW(platform::Process::spawn(ARGVECHO_PATH, {"\xff\xfe"}), std::system_error);
#endif
}

TEST(FindExecutableTest, SearchesThePathLikeAShell) {
    const TempFolder root("platform-path");
    const fs::path empty = root.path() / "empty";
    const fs::path bin = root.path() / "with blank" / fromUtf8(NON_ASCII_NAME);
    fs::create_directories(empty);
    const fs::path tool = installEcho(bin / programName("tool"));
    fs::create_directories(bin / programName("folder"));
#ifdef _WIN32
    // An empty entry, and a quoted folder, as Windows' own PATH may hold them.
    const std::string path = utf8(empty) + ";;\"" + utf8(bin) + "\"";
#else
    const std::string path = utf8(empty) + "::" + utf8(bin);
#endif
    const ScopedEnvironment scoped("PATH", path);
    const struct {
        const char* what;
        fs::path name;
        std::optional<fs::path> found;
    } cases[] = {
        {"a bare name, in the second folder", "tool", tool},
        {"its file name", programName("tool"), tool},
        {"a name with a folder is taken as it stands", tool, tool},
        {"not there", "missing", std::nullopt},
        {"a folder is no program", programName("folder"), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = platform::findExecutable(c.name);
        EXPECT_EQ(found.has_value(), c.found.has_value());
        if (found && c.found) {
            EXPECT_TRUE(fs::equivalent(*found, *c.found)) << *found;
        }
    }
}

// ---- the browser: search and start ----

#ifdef _WIN32
const wchar_t* const APP_PATHS = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

/// The program folders and the user's local application data under a temporary folder, so that
/// installing a browser is copying argvecho to where its installer would put it. The machine's
/// and the user's registry are, for this process, two empty keys of its own (so that browsers
/// installed on this machine, and other tests that register some at the same time, play no
/// part); App Paths entries go there.
class BrowserSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        privateKey_ = L"Software\\tarnwick-platform-test-" + std::to_wstring(random()) +
                      std::to_wstring(random());
        for (const auto& [predefined, name] :
             {std::pair{HKEY_LOCAL_MACHINE, L"machine"}, std::pair{HKEY_CURRENT_USER, L"user"}}) {
            HKEY key = nullptr;
            ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (privateKey_ + L"\\" + name).c_str(), 0,
                                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            ASSERT_EQ(::RegOverridePredefKey(predefined, key), ERROR_SUCCESS);
            overridden_.push_back(predefined);
            ::RegCloseKey(key);
        }
    }
    void TearDown() override {
        for (const HKEY predefined : overridden_) {
            ::RegOverridePredefKey(predefined, nullptr);
        }
        if (!privateKey_.empty()) {
            ::RegDeleteTreeW(HKEY_CURRENT_USER, privateKey_.c_str());
        }
    }

    /// Registers `path` for `exe` as an installer does (the default value, quoted).
    void registerAppPath(const wchar_t* exe, const fs::path& path) {
        HKEY key = nullptr;
        const std::wstring name = std::wstring(APP_PATHS) + exe;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::wstring value = L"\"" + path.wstring() + L"\"";
        ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }

    const TempFolder root_{"platform-browsers"};
    const fs::path programFiles_ = root_.path() / "Program Files";
    const fs::path programFilesX86_ = root_.path() / "Program Files (x86)";
    const fs::path localAppData_ =
        root_.path() / "Users" / fromUtf8(NON_ASCII_NAME) / "AppData" / "Local";
    const ScopedEnvironment programFilesVariable_{"ProgramFiles", utf8(programFiles_)};
    const ScopedEnvironment programFilesX86Variable_{"ProgramFiles(x86)", utf8(programFilesX86_)};
    const ScopedEnvironment localAppDataVariable_{"LOCALAPPDATA", utf8(localAppData_)};
    const ScopedEnvironment noBrowserVariable_{shell::BROWSER_VARIABLE, std::nullopt};
    std::wstring privateKey_;       ///< under the real HKEY_CURRENT_USER: this test's registry
    std::vector<HKEY> overridden_;  ///< predefined keys that lead there meanwhile
};

TEST_F(BrowserSearchTest, FindsChromeAndEdgeWhereInstallersPutThem) {
    const fs::path chromeUser = localAppData_ / "Google/Chrome/Application/chrome.exe";
    const fs::path chromeMachine = programFiles_ / "Google/Chrome/Application/chrome.exe";
    const fs::path chromeRegistered = root_.path() / "Portable Apps" / "Chrome" / "chrome.exe";
    const fs::path edge = programFilesX86_ / "Microsoft/Edge/Application/msedge.exe";
    using Paths = std::vector<fs::path>;
    const auto same = [](const Paths& found, const Paths& expected) {
        if (found.size() != expected.size()) {
            return false;
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (!fs::equivalent(found[i], expected[i])) {
                return false;
            }
        }
        return true;
    };
    const auto expectFound = [&](const Paths& chrome, const Paths& chromeApp) {
        const auto foundChrome = platform::installedBrowsers("chrome");
        const auto foundChromeApp = platform::installedBrowsers("chrome-app");
        EXPECT_TRUE(same(foundChrome, chrome)) << ::testing::PrintToString(foundChrome);
        EXPECT_TRUE(same(foundChromeApp, chromeApp)) << ::testing::PrintToString(foundChromeApp);
    };

    {
        SCOPED_TRACE("nothing installed");
        expectFound({}, {});
    }
    {
        SCOPED_TRACE("Chrome installed for the user alone");
        installEcho(chromeUser);
        expectFound({chromeUser}, {chromeUser});
    }
    {
        SCOPED_TRACE("and for the machine: Program Files first");
        installEcho(chromeMachine);
        expectFound({chromeMachine, chromeUser}, {chromeMachine, chromeUser});
    }
    {
        SCOPED_TRACE("and registered in App Paths: that first");
        installEcho(chromeRegistered);
        registerAppPath(L"chrome.exe", chromeRegistered);
        expectFound({chromeRegistered, chromeMachine, chromeUser},
                    {chromeRegistered, chromeMachine, chromeUser});
    }
    {
        SCOPED_TRACE("Edge comes first in the second window mode only");
        installEcho(edge);
        expectFound({chromeRegistered, chromeMachine, chromeUser},
                    {edge, chromeRegistered, chromeMachine, chromeUser});
    }
    {
        SCOPED_TRACE("a registration whose file has gone counts for nothing");
        fs::remove(chromeRegistered);
        expectFound({chromeMachine, chromeUser}, {edge, chromeMachine, chromeUser});
    }
    {
        SCOPED_TRACE("Edge registered where it is installed is listed once");
        registerAppPath(L"msedge.exe", edge);
        expectFound({chromeMachine, chromeUser}, {edge, chromeMachine, chromeUser});
    }
}

TEST_F(BrowserSearchTest, OpenWindowStartsTheBrowserFoundWithTheAppWindowArguments) {
    const fs::path chrome = installEcho(programFiles_ / "Google/Chrome/Application/chrome.exe");
    const fs::path edge = installEcho(programFilesX86_ / "Microsoft/Edge/Application/msedge.exe");
    const fs::path record = root_.path() / "record";
    const ScopedEnvironment out("ARGVECHO_OUT", utf8(record));
    const std::string url = "http://127.0.0.1:31876/index.html";
    const auto expected =
        shell::browserArguments(url, {326, 575}, platform::browserProfileFolder());
    EXPECT_EQ(platform::browserProfileFolder(), localAppData_ / "Ambrin" / "browser-profile");

    for (const auto& [mode, browser] :
         {std::pair{"chrome", chrome}, std::pair{"chrome-app", edge}}) {
        SCOPED_TRACE(mode);
        fs::remove(record);
        // argvecho ends at once with status 0, as a browser that hands the window to one
        // already running does.
        auto process = shell::openWindow(url, mode, {326, 575});
        ASSERT_TRUE(process.wait(60s));
        const Echo echo = readEcho(record);
        ASSERT_FALSE(echo.arguments.empty());
        EXPECT_TRUE(fs::equivalent(fromUtf8(echo.arguments.front()), browser))
            << echo.arguments.front() << " is not " << browser;
        EXPECT_EQ(std::vector<std::string>(echo.arguments.begin() + 1, echo.arguments.end()),
                  expected);
    }

    // A browser that ends at once with another status has opened no window.
    const ScopedEnvironment failing("ARGVECHO_EXIT", "3");
    try {
        shell::openWindow(url, "chrome", {326, 575});
        ADD_FAILURE() << "no error";
    } catch (const shell::BrowserError& error) {
        EXPECT_THAT(error.what(), HasSubstr("exited with status 3 before opening a window"));
        EXPECT_THAT(error.what(), HasSubstr(utf8(chrome.filename())));
    }
}
#endif

// ---- the settings file under APPDATA ----

TEST(SettingsLocationTest, AnAppDataFolderBeyondAsciiWorksEndToEnd) {
    testkeyboard::hook();  // setKbBlockKey reaches the keyboard hook
    const TempFolder root("platform-appdata");
    const fs::path appData = root.path() / fromUtf8(NON_ASCII_NAME) / "AppData" / "Roaming";
    fs::create_directories(appData);
    const ScopedEnvironment variable("APPDATA", utf8(appData));
#ifdef _WIN32
    const std::string END = "\r\n";
#else
    const std::string END = "\n";
#endif

    shell::Scheduler scheduler;
    shell::UiShell shell(scheduler);
    {
        App app(shell, WsAddress{std::nullopt, 0});
        const fs::path config = appData / "Ambrin" / "config.ini";
        EXPECT_EQ(App::CONFIG(), config);
        fs::create_directories(App::CONFIG().parent_path());  // as start() does
        app.resetShowWelcome();
        app.setKbKeyUpDelayMs(1500);
        EXPECT_EQ(readBytes(config), "[diff]" + END + "show-welcome = False" + END + END + "[kb]" +
                                         END + "key-up-delay-ms = 1500" + END + END);
        // Under the one folder of that name, not under a garbled twin.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.path())) {
            names.push_back(utf8(entry.path().filename()));
        }
        EXPECT_EQ(names, std::vector<std::string>{NON_ASCII_NAME});
    }
    {
        // A new run reads back what the last one wrote.
        App app(shell, WsAddress{std::nullopt, 0});
        EXPECT_FALSE(app.getShowWelcome());
        EXPECT_EQ(app.getKbKeyUpDelayMs(), 1500);
        EXPECT_FALSE(app.getKbBlockKey());
    }
    {
        // A file edited by hand with the platform's line ends; errors name the file in UTF-8.
        writeBytes(App::CONFIG(),
                   "[kb]" + END + "Block-Key = YES" + END + "key-up-delay-ms = x" + END);
        App app(shell, WsAddress{std::nullopt, 0});
        EXPECT_TRUE(app.getKbBlockKey());
        try {
            app.getKbKeyUpDelayMs();
            ADD_FAILURE() << "read";
        } catch (const mallorin::ValueError& error) {
            EXPECT_THAT(error.what(), HasSubstr(utf8(App::CONFIG())));
            EXPECT_THAT(error.what(), HasSubstr("\"x\", which is not a whole number"));
        }
        app.setKbBlockKey(false);
        EXPECT_EQ(readBytes(App::CONFIG()),
                  "[kb]" + END + "block-key = False" + END + "key-up-delay-ms = x" + END + END);
    }
}

}  // namespace
}  // namespace tarnwick
