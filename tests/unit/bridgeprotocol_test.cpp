// The bridge protocol's messages: what a page may send, what is answered, what is dropped, and
// that every reply is valid JSON in valid UTF-8 whatever the inputs.

#include "shell/bridgeprotocol.hpp"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <string>

namespace {

namespace bridge = tarnwick::shell::bridge;

std::string toJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

/// Parses a reply as the page would; fails the test when it is no JSON or no valid UTF-8.
rapidjson::Document parseReply(const std::string& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

TEST(BridgeProtocol, WellFormedCalls) {
    const struct {
        const char* message;
        std::int64_t id;
        const char* name;
        const char* args;  // as JSON
    } cases[] = {
        {R"({"call": 1, "name": "getKbBlockKey", "args": []})", 1, "getKbBlockKey", "[]"},
        {R"({"call": 7, "name": "setKbKeyUpDelayMs", "args": [1500]})", 7, "setKbKeyUpDelayMs",
         "[1500]"},
        // Without "args": no arguments.
        {R"({"call": 2, "name": "f"})", 2, "f", "[]"},
        // Members in any order; other members are ignored.
        {R"({"args": [true, "x", null, {"a": [1]}], "extra": 0, "name": "g", "call": 3})", 3, "g",
         R"([true,"x",null,{"a":[1]}])"},
        // A repeated member: the last one counts.
        {R"({"call": 1, "call": 4, "name": "a", "name": "b", "args": [1], "args": [2]})", 4, "b",
         "[2]"},
        // Ids need not be small or positive.
        {R"({"call": -9007199254740991, "name": "h", "args": []})", -9007199254740991, "h", "[]"},
        // Names are texts of any kind; the lookup decides.
        {R"({"call": 5, "name": "", "args": []})", 5, "", "[]"},
        {R"({"call": 6, "name": "caf\u00e9 \u2603", "args": []})", 6, "caf\xC3\xA9 \xE2\x98\x83",
         "[]"},
        // Surrounding blanks are fine.
        {" \n{\"call\": 8, \"name\": \"i\"}\t", 8, "i", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto parsed = bridge::parsePageMessage(c.message);
        ASSERT_TRUE(std::holds_alternative<bridge::Call>(parsed));
        const auto& call = std::get<bridge::Call>(parsed);
        EXPECT_EQ(call.id, c.id);
        EXPECT_EQ(call.name, c.name);
        EXPECT_TRUE(call.args.IsArray());
        EXPECT_EQ(toJson(call.args), c.args);
    }
}

TEST(BridgeProtocol, BadMessagesAreAnsweredOnlyWhenTheyCarryAnId) {
    const std::string tooLong =
        R"({"call": 1, "name": "f", "args": [")" + std::string(bridge::MESSAGE_MAX, 'x') + R"("]})";
    const std::string tooDeep = R"({"call": 1, "name": "f", "args": )" + std::string(200, '[') +
                                std::string(200, ']') + "}";
    const std::string deepInString =
        R"({"call": 2, "name": "f", "args": [")" + std::string(500, '[') + R"("]})";
    const struct {
        std::string message;
        std::optional<std::int64_t> id;  // the id an error reply carries; none: dropped
    } cases[] = {
        // Not JSON, or not one JSON object.
        {"", std::nullopt},
        {"hello", std::nullopt},
        {R"({"call": 1, "name": "f")", std::nullopt},                                // cut short
        {R"({"call": 1, "name": "f"} {})", std::nullopt},                            // two values
        {std::string(R"({"call": 1, "name": "f"})") + '\0' + "junk", std::nullopt},  // NUL
        {R"([1, "f", []])", std::nullopt},
        {"42", std::nullopt},
        {R"({"call": NaN, "name": "f"})", std::nullopt},      // no NaN from a page
        {"{\"call\": 1, \"name\": \"\xff\"}", std::nullopt},  // not UTF-8
        {tooLong, std::nullopt},
        {tooDeep, std::nullopt},
        // No usable id.
        {R"({"name": "f", "args": []})", std::nullopt},
        {R"({"call": "1", "name": "f"})", std::nullopt},
        {R"({"call": 1.5, "name": "f"})", std::nullopt},
        {R"({"call": null, "name": "f"})", std::nullopt},
        {R"({"call": 18446744073709551615, "name": "f"})", std::nullopt},
        {R"({"return": 1, "value": 2})", std::nullopt},  // a page does not answer
        // An id, but no proper call: answered with an error.
        {R"({"call": 3})", 3},
        {R"({"call": 4, "name": 12})", 4},
        {R"({"call": 5, "name": null, "args": []})", 5},
        {R"({"call": 6, "name": "f", "args": {"0": 1}})", 6},
        {R"({"call": 7, "name": "f", "args": "x"})", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        auto parsed = bridge::parsePageMessage(c.message);
        ASSERT_TRUE(std::holds_alternative<bridge::BadMessage>(parsed));
        const auto& bad = std::get<bridge::BadMessage>(parsed);
        EXPECT_EQ(bad.id, c.id);
        EXPECT_FALSE(bad.reason.empty());
    }
    // Brackets inside a text are no nesting.
    EXPECT_TRUE(std::holds_alternative<bridge::Call>(bridge::parsePageMessage(deepInString)));
}

TEST(BridgeProtocol, Replies) {
    EXPECT_EQ(bridge::returnMessage(1, "true"), R"({"return":1,"value":true})");
    EXPECT_EQ(bridge::returnMessage(2, "null"), R"({"return":2,"value":null})");
    EXPECT_EQ(bridge::returnMessage(3, R"("{\"host\":null,\"port\":3255}")"),
              R"({"return":3,"value":"{\"host\":null,\"port\":3255}"})");
    EXPECT_EQ(bridge::errorMessage(4, "The setting \"key-up-delay-ms\" is \"x\""),
              R"({"return":4,"error":"The setting \"key-up-delay-ms\" is \"x\""})");
    EXPECT_EQ(bridge::callbackMessage("onDataReceived", "[12]"),
              R"({"callback":"onDataReceived","args":[12]})");
    EXPECT_EQ(bridge::callbackMessage("onConnected", "[]"),
              R"({"callback":"onConnected","args":[]})");
    // A large or deeply nested value from a step client still goes out whole.
    const std::string deep = "[" + std::string(1000, '[') + std::string(1000, ']') + "]";
    EXPECT_EQ(parseReply(bridge::callbackMessage("onDataReceived", deep))["args"].Size(), 1u);
}

TEST(BridgeProtocol, RepliesRefuseWhatIsNoJson) {
    const char* values[] = {"", "undefined", "NaN", "{", "1 2", "'x'"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        EXPECT_THROW(bridge::returnMessage(1, value), std::invalid_argument);
        EXPECT_THROW(bridge::callbackMessage("f", value), std::invalid_argument);
    }
    // Callback arguments are always an array.
    EXPECT_THROW(bridge::callbackMessage("f", "12"), std::invalid_argument);
    EXPECT_THROW(bridge::callbackMessage("f", R"({"a":1})"), std::invalid_argument);
}

TEST(BridgeProtocol, ErrorTextsBecomeValidUtf8) {
    // Messages of exceptions may carry bytes of any encoding (a path, a system message).
    const struct {
        std::string text;
        std::string valid;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                            // two-byte sequence kept
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four-byte sequence kept
        {"caf\xE9", "caf\xEF\xBF\xBD"},                            // Latin-1 byte
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
        {"\xE2\x98x", "\xEF\xBF\xBDx"},                            // cut short: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
        {"\x80x", "\xEF\xBF\xBDx"},                        // a lone continuation byte
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is UTF-8 (JSON escapes it)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bridge::validUtf8(c.text), c.valid);
        const auto reply = parseReply(bridge::errorMessage(9, c.text));
        ASSERT_TRUE(reply.IsObject());
        EXPECT_EQ(std::string(reply["error"].GetString(), reply["error"].GetStringLength()),
                  c.valid);
        EXPECT_FALSE(parseReply(bridge::callbackMessage(c.text, "[]")).HasParseError());
    }
}

TEST(BridgeProtocol, ScriptKeepsToTheShellsMessageLimit) {
    // bridge.js refuses a call the shell would not read, instead of losing the connection.
    const std::string limit = "MESSAGE_MAX = " + std::to_string(bridge::MESSAGE_MAX) + ";";
    EXPECT_NE(bridge::bridgeScript().find(limit), std::string_view::npos);
}

}  // namespace
