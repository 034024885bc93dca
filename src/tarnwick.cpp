#include "tarnwick.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mallorin/errors.hpp>
#include <system_error>
#include <type_traits>
#include <variant>

#include "kbdhook.hpp"
#include "log.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/netif.hpp"
#include "wsserver.hpp"

namespace tarnwick {
namespace {

std::optional<std::filesystem::path>& settingsLocation() {
    static std::optional<std::filesystem::path> location;
    return location;
}

std::string jsonString(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

std::string jsonBool(bool value) { return value ? "true" : "false"; }

/// Checks the JSON kinds of an exposed function's arguments; a wrong call stores nothing.
void expectArguments(const rapidjson::Value& args, std::string_view function,
                     std::initializer_list<rapidjson::Type> kinds, std::string_view expected) {
    bool fits = args.IsArray() && args.Size() == kinds.size();
    for (rapidjson::SizeType i = 0; fits && i < args.Size(); ++i) {
        const auto kind = kinds.begin()[i];
        const auto& arg = args[i];
        fits = kind == rapidjson::kNumberType ? arg.IsInt64()
               : kind == rapidjson::kTrueType ? arg.IsBool()
                                              : arg.GetType() == kind;
    }
    if (!fits) {
        throw mallorin::ValueError(std::string(function) + " takes " + std::string(expected));
    }
}

std::string describe(App::SettingKey key) {
    return "The setting \"" + std::string(key.second) + "\" in section [" +
           std::string(key.first) + "] of " + App::CONFIG().string();
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

/// The longest key-up delay the scheduler is given: far beyond any use, and well inside the
/// range of its clock.
constexpr std::chrono::hours LONGEST_DELAY{24 * 365 * 10};

}  // namespace

App::App(shell::UiShell& shell, std::optional<WsAddress> address) : shell_(shell) {
    const auto appData = platform::environmentPath("APPDATA");
    settingsLocation() =
        appData ? *appData / "Ambrin" / "config.ini" : std::filesystem::path("config.ini");
    wsAddress_ = address ? std::move(*address) : getWsAddress();
}

App::~App() = default;

const std::filesystem::path& App::CONFIG() {
    if (!settingsLocation()) {
        throw std::logic_error("App::CONFIG is set by the construction of the App");
    }
    return *settingsLocation();
}

WsAddress App::getWsAddress() {
    return WsAddress{chooseHost(platform::networkInterfaces()), WS_PORT};
}

void App::exposeFunctions() {
    using rapidjson::kNumberType;
    using rapidjson::kTrueType;
    shell_.expose("getConnectionInfo", [this](const rapidjson::Value& args) {
        expectArguments(args, "getConnectionInfo", {}, "no arguments");
        return jsonString(getConnectionInfo());
    });
    shell_.expose("getKbBlockKey", [this](const rapidjson::Value& args) {
        expectArguments(args, "getKbBlockKey", {}, "no arguments");
        return jsonBool(getKbBlockKey());
    });
    shell_.expose("getKbKeyUpDelayMs", [this](const rapidjson::Value& args) {
        expectArguments(args, "getKbKeyUpDelayMs", {}, "no arguments");
        return std::to_string(getKbKeyUpDelayMs());
    });
    shell_.expose("getShowWelcome", [this](const rapidjson::Value& args) {
        expectArguments(args, "getShowWelcome", {}, "no arguments");
        return jsonBool(getShowWelcome());
    });
    shell_.expose("resetShowWelcome", [this](const rapidjson::Value& args) {
        expectArguments(args, "resetShowWelcome", {}, "no arguments");
        resetShowWelcome();
        return std::string("null");
    });
    shell_.expose("setKbBlockKey", [this](const rapidjson::Value& args) {
        expectArguments(args, "setKbBlockKey", {kTrueType}, "one boolean");
        setKbBlockKey(args[0].GetBool());
        return std::string("null");
    });
    shell_.expose("setKbKeyUpDelayMs", [this](const rapidjson::Value& args) {
        expectArguments(args, "setKbKeyUpDelayMs", {kNumberType},
                        "one whole number of milliseconds");
        setKbKeyUpDelayMs(args[0].GetInt64());
        return std::string("null");
    });
}

// ---- settings store ----

std::optional<std::string> App::readConfigText(SettingKey key) {
    if (auto file = IniFile::read(CONFIG())) {
        config_.merge(*file);
    }
    if (auto text = config_.get(key.first, key.second)) {
        return std::string(*text);
    }
    return std::nullopt;
}

std::string App::getConfig(SettingKey key, std::string_view fallback) {
    auto text = readConfigText(key);
    return text ? std::move(*text) : std::string(fallback);
}

bool App::getConfigBoolean(SettingKey key, bool fallback) {
    const auto text = readConfigText(key);
    if (!text) {
        return fallback;
    }
    if (const auto value = parseIniBoolean(*text)) {
        return *value;
    }
    throw mallorin::ValueError(describe(key) + " is \"" + *text +
                               "\", which is not a boolean (true/false, yes/no, on/off, 1/0)");
}

long long App::getConfigInteger(SettingKey key, long long fallback) {
    const auto text = readConfigText(key);
    if (!text) {
        return fallback;
    }
    if (const auto value = parseIniInteger(*text)) {
        return *value;
    }
    throw mallorin::ValueError(describe(key) + " is \"" + *text +
                               "\", which is not a whole number");
}

void App::setConfig(SettingKey key, std::string value) {
    config_.set(key.first, key.second, std::move(value));
    config_.write(CONFIG());
}

bool App::getShowWelcome() { return getConfigBoolean(DIFF_SHOW_WELCOME, true); }

void App::resetShowWelcome() { setConfig(DIFF_SHOW_WELCOME, "False"); }

bool App::getKbBlockKey() { return getConfigBoolean(KB_BLOCK_KEY, false); }

void App::setKbBlockKey(bool blockKb) {
    setConfig(KB_BLOCK_KEY, blockKb ? "True" : "False");
    KbdHook::INSTANCE().setBlockForwardKey(blockKb);
}

long long App::getKbKeyUpDelayMs() { return getConfigInteger(KB_KEY_UP_DELAY_MS, 2000); }

void App::setKbKeyUpDelayMs(long long delay) {
    setConfig(KB_KEY_UP_DELAY_MS, std::to_string(delay));
}

std::string App::getConnectionInfo() const { return connectionInfo(wsAddress_); }

// ---- start-up and the UI ----

void App::start(const BuildVariant& buildVariant) {
    if (CONFIG().has_parent_path()) {
        std::filesystem::create_directories(CONFIG().parent_path());
    }
    KbdHook::INSTANCE().setBlockForwardKey(getKbBlockKey());
    serveUi(buildVariant);
    serveClientConnection();
}

void App::serveUi(const BuildVariant& buildVariant) {
    shell_.init(buildVariant.path());
    const shell::StartPage page = buildVariant.isDebug()
                                      ? shell::StartPage{std::uint16_t{3000}}
                                      : shell::StartPage{std::string("index.html")};
    shell::StartOptions options;
    options.closeCallback = [this](shell::PageId closed, const std::vector<shell::PageId>& open) {
        onClose(closed, open);
    };
    try {
        shell_.start(page, options);
    } catch (const std::system_error& error) {
        log::out(error.what());
        options.mode = "chrome-app";
        try {
            shell_.start(page, options);
        } catch (const std::system_error& again) {
            // Without a window tarnwick still bridges steps; the page can be opened by hand.
            log::out(again.what());
            log::out("No browser window could be opened. Open " + shell_.startUrl() +
                     " in a browser to see tarnwick.");
        }
    }
}

void App::onClose(shell::PageId, const std::vector<shell::PageId>& stillOpen) {
    if (stillOpen.empty()) {
        run_ = false;
    }
}

// ---- the dispatch loop ----

void App::serveClientConnection() {
    server_ = std::make_unique<WSServer>(wsAddress_);
    server_->start();
    while (run_) {
        while (auto event = server_->getQueueItem()) {
            handle(*event);
        }
        shell_.scheduler().sleep(DISPATCH_SLEEP);
    }
    server_->stop();
    KbdHook::INSTANCE().uninit();
}

void App::stopStepServer() {
    if (server_) {
        server_->stop();
    }
}

void App::handle(const ServerEvent& event) {
    std::visit(Overloaded{
                   [this](const Connected&) { shell_.callPage("onConnected", "[]"); },
                   [this](const Disconnected&) { shell_.callPage("onDisconnected", "[]"); },
                   [this](const DataReceived& step) { handleStep(step); },
               },
               event);
}

void App::handleStep(const DataReceived& step) {
    if (!step.hasStepCount()) {
        // Not a step message: nothing to show and no key to press.
        log::out(platform::timestamp() + "   Ignored a message without \"stepCount\".");
        return;
    }
    shell_.callPage("onDataReceived", "[" + toPageJson(step.stepCount()) + "]");
    if (step.isVirtual()) {
        return;
    }
    if (kbKeyUpHandler_) {
        kbKeyUpHandler_->cancel();
    }
    const std::string stepCount = toLineText(step.stepCount());
    emulateKbEvent(false, stepCount);
    const std::chrono::duration<double> delay(static_cast<double>(getKbKeyUpDelayMs()) / 1000.0);
    kbKeyUpHandler_ = KbKeyUpHandler::schedule(
        shell_.scheduler(), std::min<std::chrono::duration<double>>(delay, LONGEST_DELAY),
        [this, stepCount](bool cancelled) { emulateKbEvent(true, stepCount, cancelled); });
}

void App::emulateKbEvent(bool isUp, const std::string& stepCount, bool cancelled) {
    std::string line = platform::timestamp();
    line += isUp ? " KEY_UP(" : " KEY_DOWN(";
    line += stepCount;
    if (cancelled) {
        line += ") cancelled";
    } else {
        line += KbdHook::INSTANCE().emulateForward(isUp) == 0 ? ") succeeded" : ") failed";
    }
    log::out(line);
}

}  // namespace tarnwick
