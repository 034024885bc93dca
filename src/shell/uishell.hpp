#pragma once
// The UI shell: a desktop web-UI layer of our own. It serves the UI folder and /bridge.js over HTTP
// on the loopback interface, keeps one bridge WebSocket per open page, runs exposed functions when
// a page calls them, sends page callbacks to every open page, opens the browser-app window and
// reports closed pages. Everything runs on the main thread's Scheduler; nothing here is thread-safe.

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler.hpp"

namespace tarnwick::shell {

/// Identifies one page connection (one bridge WebSocket) for the close callback.
using PageId = std::uint64_t;

/// Called on the main thread when a page connection has closed (after a short grace period, so that
/// a reload is not a close): the page that closed and the page connections still open then.
using CloseCallback = std::function<void(PageId closed, const std::vector<PageId>& stillOpen)>;

/// A function the page may call by name. Takes the call's arguments (a JSON array) and returns the
/// result as JSON text ("null" for nothing). An exception's message goes back to the page as the
/// call's error; the shell and the other pages go on.
using ExposedFunction = std::function<std::string(const rapidjson::Value& args)>;

/// The first page of the window: a file of the UI folder, or a page given only by a port on the
/// loopback interface (a development server).
using StartPage = std::variant<std::string, std::uint16_t>;

/// How the window is opened.
struct StartOptions {
    bool block = false;               ///< false: start() returns once the server runs
    CloseCallback closeCallback;      ///< called when page connections close
    std::string host = "127.0.0.1";   ///< the web server's address: the loopback interface
    std::string mode = "chrome";      ///< window mode: "chrome", or "chrome-app" on the retry
    std::uint16_t port = 31876;       ///< the web server's port (0: any free port, for tests)
    std::pair<int, int> size{326, 575};  ///< window width and height
    bool openWindow = true;           ///< false: serve only, start no browser (tests)
};

class UiShell {
public:
    explicit UiShell(Scheduler& scheduler);
    ~UiShell();
    UiShell(const UiShell&) = delete;
    UiShell& operator=(const UiShell&) = delete;

    /// Sets the folder of web files to serve. Call before start().
    void init(std::filesystem::path folder);

    /// Makes `fn` callable from the page's scripts as bridge.call(name, ...args).
    void expose(std::string name, ExposedFunction fn);

    /// Starts the web server (once; a retry reuses it) and asks for the window. Returns without
    /// waiting for the window when `options.block` is false. Fails with std::system_error when the
    /// server cannot listen or the window cannot be opened in `options.mode`.
    void start(const StartPage& page, const StartOptions& options);

    /// Calls the page function `name` on every open page with `argsJson` (a JSON array text),
    /// without waiting; a page that lacks the function ignores the call.
    void callPage(std::string_view name, std::string argsJson);

    /// The address of the start page, as a user would open it by hand.
    std::string startUrl() const;

    /// The port the web server listens on (after start()).
    std::uint16_t port() const;

    /// The names of the exposed functions, in the order they were registered.
    std::vector<std::string> exposedNames() const;

    Scheduler& scheduler() noexcept { return scheduler_; }

private:
    struct Impl;
    Scheduler& scheduler_;        ///< the main thread's loop the shell runs on
    std::unique_ptr<Impl> impl_;  ///< servers, pages and exposed functions
};

}  // namespace tarnwick::shell
