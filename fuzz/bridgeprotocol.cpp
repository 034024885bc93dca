// The bridge's message parser: any text from a page gives a call or a bad message and never
// throws; every reply built from what it gives (a result, an error, a callback) is valid JSON that
// carries the call's number back.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "shell/bridgeprotocol.hpp"

namespace {

namespace bridge = tarnwick::shell::bridge;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

rapidjson::Document parseStrict(std::string_view json) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        json.data(), json.size());
    check(!document.HasParseError(), "a reply is not valid JSON");
    check(document.IsObject(), "a reply is not an object");
    return document;
}

void checkReturn(std::string_view reply, std::int64_t id) {
    const auto document = parseStrict(reply);
    check(document.HasMember("return") && document["return"].IsInt64() &&
              document["return"].GetInt64() == id,
          "a reply does not carry the call's number");
}

/// A strict UTF-8 check of our own (RFC 3629: no overlong forms, no surrogates, nothing beyond
/// U+10FFFF), as an independent judge of validUtf8.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < SMALLEST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bridge::PageMessage message = bridge::parsePageMessage(text);

    if (const auto* call = std::get_if<bridge::Call>(&message)) {
        check(call->args.IsArray(), "a call's args are not an array");
        rapidjson::StringBuffer args;
        rapidjson::Writer<rapidjson::StringBuffer> writer(args);
        check(call->args.Accept(writer), "a call's args cannot be written");
        const std::string_view argsJson(args.GetString(), args.GetSize());
        checkReturn(bridge::returnMessage(call->id, argsJson), call->id);
        parseStrict(bridge::callbackMessage(call->name, argsJson));
        checkReturn(bridge::errorMessage(call->id, call->name), call->id);
    } else {
        const auto& bad = std::get<bridge::BadMessage>(message);
        check(!bad.reason.empty(), "a bad message has no reason");
        if (bad.id) {
            checkReturn(bridge::errorMessage(*bad.id, bad.reason), *bad.id);
        }
    }

    // Any bytes as an error text: the reply is valid UTF-8 JSON holding exactly validUtf8(text),
    // which leaves valid text alone and is stable.
    const std::string valid = bridge::validUtf8(text);
    check(bridge::validUtf8(valid) == valid, "validUtf8 is not stable");
    check(isValidUtf8(valid), "validUtf8 gives invalid UTF-8");
    if (isValidUtf8(text)) {
        check(valid == text, "validUtf8 changed valid text");
    }
    const auto reply = parseStrict(bridge::errorMessage(-1, text));
    check(reply["error"].IsString() && std::string_view(reply["error"].GetString(),
                                                        reply["error"].GetStringLength()) == valid,
          "the error text is not validUtf8 of the message");
    return 0;
}
