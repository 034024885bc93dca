#include "bridgeprotocol.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>

namespace tarnwick::shell::bridge {
namespace {

/// Calls carry a name and a few plain values; anything nested deeper is refused before parsing,
/// so that no recursive walk over a message (copying, writing) can exhaust the stack.
constexpr int NESTING_MAX = 64;

constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

/// Whether arrays and objects in `text` nest deeper than NESTING_MAX (brackets inside strings do
/// not count). Only an estimate for text that is no JSON; such text fails to parse anyway.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > NESTING_MAX) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

/// The last member named `name` (repeated keys: the last one counts), or nullptr.
const rapidjson::Value* lastMember(const rapidjson::Value& object, std::string_view name) {
    for (auto member = object.MemberEnd(); member != object.MemberBegin();) {
        --member;
        if (std::string_view(member->name.GetString(), member->name.GetStringLength()) == name) {
            return &member->value;
        }
    }
    return nullptr;
}

/// Parses `json` as exactly one JSON value, or says why not. `fromPage` adds the limits for
/// messages from outside (size, nesting); what the system itself sends is only checked to be JSON
/// (the iterative reader needs no stack for deep values).
std::optional<std::string> checkJson(std::string_view json, rapidjson::Document& document,
                                     bool fromPage) {
    if (fromPage && json.size() > MESSAGE_MAX) {
        return "The message is longer than " + std::to_string(MESSAGE_MAX) + " bytes";
    }
    if (json.find('\0') != std::string_view::npos) {
        return std::string("The message holds a NUL byte");  // the reader would stop there
    }
    if (fromPage && nestsTooDeep(json)) {
        return "The message nests deeper than " + std::to_string(NESTING_MAX) + " levels";
    }
    document.Parse<PARSE_FLAGS>(json.data(), json.size());
    if (document.HasParseError()) {
        return std::string(rapidjson::GetParseError_En(document.GetParseError()));
    }
    return std::nullopt;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeText(Writer& writer, std::string_view text) {
    const std::string valid = validUtf8(text);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

}  // namespace

PageMessage parsePageMessage(std::string_view text) {
    rapidjson::Document message;
    if (auto fault = checkJson(text, message, true)) {
        return BadMessage{std::nullopt, std::move(*fault)};
    }
    if (!message.IsObject()) {
        return BadMessage{std::nullopt, "A message is a JSON object"};
    }
    const rapidjson::Value* id = lastMember(message, "call");
    if (id == nullptr || !id->IsInt64()) {
        return BadMessage{std::nullopt, "The message has no \"call\" number"};
    }
    const rapidjson::Value* name = lastMember(message, "name");
    if (name == nullptr || !name->IsString()) {
        return BadMessage{id->GetInt64(), "The call has no function \"name\" text"};
    }
    const rapidjson::Value* args = lastMember(message, "args");
    if (args != nullptr && !args->IsArray()) {
        return BadMessage{id->GetInt64(), "The call's \"args\" is not an array"};
    }
    Call call;
    call.id = id->GetInt64();
    call.name.assign(name->GetString(), name->GetStringLength());
    if (args != nullptr) {
        call.args.CopyFrom(*args, call.args.GetAllocator());
    } else {
        call.args.SetArray();
    }
    return call;
}

std::string returnMessage(std::int64_t id, std::string_view valueJson) {
    rapidjson::Document value;
    if (auto fault = checkJson(valueJson, value, false)) {
        throw std::invalid_argument("Not a JSON value: " + *fault);
    }
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("return");
    writer.Int64(id);
    writer.Key("value");
    writer.RawValue(valueJson.data(), valueJson.size(), value.GetType());
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

std::string errorMessage(std::int64_t id, std::string_view message) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("return");
    writer.Int64(id);
    writer.Key("error");
    writeText(writer, message);
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

std::string callbackMessage(std::string_view name, std::string_view argsJson) {
    rapidjson::Document args;
    if (auto fault = checkJson(argsJson, args, false)) {
        throw std::invalid_argument("Page callback arguments that are no JSON: " + *fault);
    }
    if (!args.IsArray()) {
        throw std::invalid_argument("Page callback arguments must be a JSON array");
    }
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("callback");
    writeText(writer, name);
    writer.Key("args");
    writer.RawValue(argsJson.data(), argsJson.size(), rapidjson::kArrayType);
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

std::string validUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            valid += text[i++];
            continue;
        }
        // Length of the sequence and the range its second byte must lie in (no overlong forms,
        // no surrogates, nothing beyond U+10FFFF).
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 1;
        } else if (lead == 0xE0) {
            length = 2;
            low = 0xA0;
        } else if (lead == 0xED) {
            length = 2;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 2;
        } else if (lead == 0xF0) {
            length = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 3;
        } else if (lead == 0xF4) {
            length = 3;
            high = 0x8F;
        }
        std::size_t end = i + 1;
        int continuation = 0;
        while (continuation < length && end < text.size()) {
            const auto next = static_cast<unsigned char>(text[end]);
            const bool fits =
                continuation == 0 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            if (!fits) {
                break;
            }
            ++end;
            ++continuation;
        }
        if (length > 0 && continuation == length) {
            valid.append(text.substr(i, end - i));
        } else {
            valid.append(REPLACEMENT);  // one replacement for the longest broken prefix
        }
        i = end;
    }
    return valid;
}

}  // namespace tarnwick::shell::bridge
