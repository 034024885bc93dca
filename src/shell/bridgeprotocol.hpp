#pragma once
// The bridge protocol between a page and the UI shell: JSON text messages over one WebSocket.
//
//   page → shell   {"call": <id>, "name": "<function>", "args": [...]}
//   shell → page   {"return": <id>, "value": <json>}      the function's result
//                  {"return": <id>, "error": "<message>"} the function failed, or the call was bad
//                  {"callback": "<name>", "args": [...]}  a page function called by the system
//
// <id> is a whole number chosen by the page; the reply carries it back unchanged. No Beast here:
// the parser is tested and fuzzed on its own.

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::shell::bridge {

/// The longest message either side sends (the calls and results here are a few dozen bytes).
constexpr std::size_t MESSAGE_MAX = 64 * 1024;

/// A well-formed call of an exposed function.
struct Call {
    std::int64_t id = 0;       ///< the page's number for the call
    std::string name;          ///< the exposed function's name
    rapidjson::Document args;  ///< always an array (empty when the message had no "args")
};

/// A message that is no call. With `id` the page gets `reason` as the call's error; without one
/// there is nobody to answer and the message is dropped.
struct BadMessage {
    std::optional<std::int64_t> id;  ///< the call's number, when the message carried a usable one
    std::string reason;              ///< what is wrong with it, for the page
};

using PageMessage = std::variant<Call, BadMessage>;

/// Parses one text message from a page. Never throws for any input.
PageMessage parsePageMessage(std::string_view text);

/// {"return": id, "value": valueJson}. `valueJson` must be one JSON value (checked: otherwise
/// std::invalid_argument).
std::string returnMessage(std::int64_t id, std::string_view valueJson);

/// {"return": id, "error": message}. Bytes of `message` that are not UTF-8 become U+FFFD, so the
/// reply is always valid WebSocket text.
std::string errorMessage(std::int64_t id, std::string_view message);

/// {"callback": name, "args": argsJson}. `argsJson` must be a JSON array (checked: otherwise
/// std::invalid_argument); `name` is made valid UTF-8 like an error message.
std::string callbackMessage(std::string_view name, std::string_view argsJson);

/// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

/// The script served as /bridge.js: defines the page's global `bridge`.
std::string_view bridgeScript();

}  // namespace tarnwick::shell::bridge
