#pragma once
// The application controller: the settings store, the listening address, the UI bridge's exposed
// functions and close handler, and the dispatch loop that turns server events into page callbacks
// and key events. One instance per process, used from the main thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address.hpp"
#include "buildvariant.hpp"
#include "inifile.hpp"
#include "kbkeyuphandler.hpp"
#include "serverevents.hpp"
#include "shell/uishell.hpp"

namespace tarnwick {

class WSServer;

class App {
public:
    /// A setting's place in the settings file: section and option.
    using SettingKey = std::pair<std::string_view, std::string_view>;

    static constexpr std::string_view SECTION_DIFF = "diff";
    static constexpr SettingKey DIFF_SHOW_WELCOME{SECTION_DIFF, "show-welcome"};
    static constexpr std::string_view SECTION_KB = "kb";
    static constexpr SettingKey KB_BLOCK_KEY{SECTION_KB, "block-key"};
    static constexpr SettingKey KB_KEY_UP_DELAY_MS{SECTION_KB, "key-up-delay-ms"};

    /// The pause of the dispatch loop after each pass over the server event queue.
    static constexpr std::chrono::milliseconds DISPATCH_SLEEP{100};

    /// Builds the controller: the settings location from APPDATA, empty in-memory settings, the
    /// listening address (chosen from the network interfaces unless `address` is given), no
    /// pending key-up, the run flag set. Neither reads nor writes the settings file.
    explicit App(shell::UiShell& shell, std::optional<WsAddress> address = std::nullopt);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    /// The settings location, fixed by the construction of an App: APPDATA/Ambrin/config.ini
    /// when APPDATA is set and not empty, else config.ini in the working directory.
    static const std::filesystem::path& CONFIG();

    /// Registers the seven exposed functions with the UI shell, in their fixed order.
    void exposeFunctions();

    /// Runs the program: settings folder, stored block-key applied, UI window, dispatch loop.
    /// Returns once the run flag has cleared and the loop has shut down. A stored setting that
    /// does not read as its type ends it with mallorin::ValueError.
    void start(const BuildVariant& buildVariant);

    /// Ends the run as a closed window does (Ctrl+C, SIGTERM): the loop ends after its sleep.
    void requestStop() noexcept { run_ = false; }

    /// Asks a step server that is still running to stop; returns at once.
    void stopStepServer();

    // The exposed functions.
    std::string getConnectionInfo() const;
    bool getKbBlockKey();
    void setKbBlockKey(bool blockKb);
    long long getKbKeyUpDelayMs();
    void setKbKeyUpDelayMs(long long delay);
    bool getShowWelcome();
    void resetShowWelcome();

    /// The listening address chosen at construction.
    const WsAddress& wsAddress() const noexcept { return wsAddress_; }

    /// The listening address: the first home-network IPv4 address of the local interfaces.
    static WsAddress getWsAddress();

private:
    friend struct AppTestAccess;  ///< the dispatch loop's tests drive it without a window

    /// A typed read: the file is merged into `config_` first; absent section or option gives
    /// `fallback`; a text that does not convert fails with mallorin::ValueError.
    std::string getConfig(SettingKey key, std::string_view fallback = {});
    bool getConfigBoolean(SettingKey key, bool fallback);
    long long getConfigInteger(SettingKey key, long long fallback);
    /// Returns the stored text for `key` after merging the file, or nothing when absent.
    std::optional<std::string> readConfigText(SettingKey key);
    /// Stores `value` in memory, then rewrites the whole settings file.
    void setConfig(SettingKey key, std::string value);

    void serveUi(const BuildVariant& buildVariant);
    void onClose(shell::PageId closed, const std::vector<shell::PageId>& stillOpen);
    void serveClientConnection();
    void handle(const ServerEvent& event);
    void handleStep(const DataReceived& step);
    void emulateKbEvent(bool isUp, const std::string& stepCount, bool cancelled = false);

    shell::UiShell& shell_;                            ///< the page, the window, the scheduler
    IniFile config_;                                   ///< the in-memory settings
    WsAddress wsAddress_;                              ///< where the step server listens
    std::shared_ptr<KbKeyUpHandler> kbKeyUpHandler_;   ///< the latest key-up task, if any
    bool run_ = true;                                  ///< cleared when the last page closes
    std::unique_ptr<WSServer> server_;                 ///< the step server, once started
};

}  // namespace tarnwick
