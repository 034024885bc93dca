#include "serverevents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::string_literals;

enum class Encoding { UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };

/// `text` as the bytes of a binary message in `encoding`, with or without a byte-order mark.
std::string encode(const std::u32string& text, Encoding encoding, bool bom) {
    std::string out;
    auto unit16 = [&](char16_t u) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += encoding == Encoding::UTF16LE ? std::string{lo, hi} : std::string{hi, lo};
    };
    auto unit32 = [&](char32_t u) {
        std::string bytes;
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>((u >> shift) & 0xFF);
        }
        out += encoding == Encoding::UTF32LE ? bytes : std::string(bytes.rbegin(), bytes.rend());
    };
    std::u32string all = bom ? U"\uFEFF" + text : text;
    for (char32_t c : all) {
        switch (encoding) {
            case Encoding::UTF8:
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (c >> 18));
                    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
                break;
            case Encoding::UTF16LE:
            case Encoding::UTF16BE:
                if (c >= 0x10000) {
                    unit16(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                    unit16(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                } else {
                    unit16(static_cast<char16_t>(c));
                }
                break;
            case Encoding::UTF32LE:
            case Encoding::UTF32BE:
                unit32(c);
                break;
        }
    }
    return out;
}

DataReceived parse(const std::string& message, bool binary) {
    if (binary) {
        return DataReceived::fromBinary(
            std::span(reinterpret_cast<const std::byte*>(message.data()), message.size()));
    }
    return DataReceived::fromText(message);
}

const char32_t* const STEP_WITH_TEXT =
    U" {\"stepCount\": 7, \"note\": \"\u00FC\u20AC\U0001F600\"}\n";
const char* const STEP_WITH_TEXT_JSON = "{\"stepCount\":7,\"note\":\"\u00FC\u20AC\U0001F600\"}";

TEST(DataReceivedTest, Decoding) {
    struct Case {
        const char* what;
        std::string message;
        bool binary;
        /// The whole parsed value as page JSON, or empty when the message must not parse.
        std::string json;
        /// The start of the error description when it must not parse.
        std::string error;
    };
    const Case cases[] = {
        {"plain step", R"({"stepCount": 12})", false, R"({"stepCount":12})", ""},
        {"blanks and line breaks around, further members",
         " \r\n\t{\"stepCount\": 12, \"isVirtual\": false, \"x\": [1]}\r\n ", false,
         R"({"stepCount":12,"isVirtual":false,"x":[1]})", ""},
        {"NaN and infinities", R"({"a": NaN, "b": Infinity, "c": -Infinity})", false,
         R"({"a":null,"b":null,"c":null})", ""},
        {"repeated member: kept, the last one is read", R"({"stepCount": 1, "stepCount": 2})",
         false, R"({"stepCount":1,"stepCount":2})", ""},
        {"not an object", "[1, 2]", false, "[1,2]", ""},
        {"a bare number", "12", false, "12", ""},
        {"two values", "{} {}", false, "",
         "The document root must not be followed by other values. (offset 3)"},
        {"empty", "", false, "", "The document is empty. (offset 0)"},
        {"blanks only", " \n", false, "", "The document is empty. (offset 2)"},
        {"not JSON", "hello", false, "", "Invalid value."},
        {"truncated", R"({"stepCount": )", false, "", "Invalid value."},
        {"NUL byte after the value", "{\"stepCount\": 1}\0{}"s, false, "",
         "The document root must not be followed by other values. (offset 16)"},
        {"NUL byte at the end", "{}\0"s, false, "",
         "The document root must not be followed by other values. (offset 2)"},
        {"NUL byte inside a text", "{\"a\": \"x\0y\"}"s, false, "",
         "Missing a closing quotation mark"},
        {"byte-order mark in a text message", "\xEF\xBB\xBF{}", false, "", "Invalid value."},
        {"invalid UTF-8 in a text message", "{\"a\": \"\xFF\"}", false, "",
         "Invalid encoding in string."},
        // The reader lets a lone low surrogate escape through as bytes that are no UTF-8.
        {"lone low surrogate escape", R"({"stepCount": "\udc00"})", false, "",
         "The surrogate pair in string is invalid."},
        {"lone low surrogate escape in a name", R"({"\uDFFF": 1, "stepCount": 1})", false, "",
         "The surrogate pair in string is invalid."},

        {"binary UTF-8", encode(STEP_WITH_TEXT, Encoding::UTF8, false), true, STEP_WITH_TEXT_JSON,
         ""},
        {"binary UTF-8 with BOM", encode(STEP_WITH_TEXT, Encoding::UTF8, true), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-16LE", encode(STEP_WITH_TEXT, Encoding::UTF16LE, false), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-16LE with BOM", encode(STEP_WITH_TEXT, Encoding::UTF16LE, true), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-16BE", encode(STEP_WITH_TEXT, Encoding::UTF16BE, false), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-16BE with BOM", encode(STEP_WITH_TEXT, Encoding::UTF16BE, true), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-32LE", encode(STEP_WITH_TEXT, Encoding::UTF32LE, false), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-32LE with BOM", encode(STEP_WITH_TEXT, Encoding::UTF32LE, true), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-32BE", encode(STEP_WITH_TEXT, Encoding::UTF32BE, false), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-32BE with BOM", encode(STEP_WITH_TEXT, Encoding::UTF32BE, true), true,
         STEP_WITH_TEXT_JSON, ""},
        {"binary UTF-16 NaN", encode(U"[NaN, -Infinity]", Encoding::UTF16LE, false), true,
         "[null,null]", ""},
        {"binary short UTF-8 number", "7", true, "7", ""},
        {"binary empty", "", true, "", "The document is empty. (offset 0)"},
        {"binary invalid UTF-8", "{\"a\": \"\xC3\x28\"}", true, "", "Invalid encoding in string."},
        {"binary UTF-16 lone surrogate",
         encode(U"[\"", Encoding::UTF16LE, false) + "\x00\xD8"s +
             encode(U"\"]", Encoding::UTF16LE, false),
         true, "", "Invalid encoding in string."},
        {"binary UTF-16 cut inside a character",
         encode(U"{\"stepCount\": 1} ", Encoding::UTF16LE, false) + "\x20"s, true, "",
         "Invalid encoding: the message ends inside a character."},
        {"binary UTF-16 NUL character after the value",
         encode(U"[1]", Encoding::UTF16BE, false) + "\0\0"s, true, "",
         "The document root must not be followed by other values."},
        {"binary UTF-8 NUL byte at the end", "{}\0"s, true, "",
         "The document root must not be followed by other values."},
        {"binary UTF-32 two values", encode(U"1 2", Encoding::UTF32LE, true), true, "",
         "The document root must not be followed by other values."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error.empty()) {
            try {
                const DataReceived step = parse(c.message, c.binary);
                EXPECT_EQ(toPageJson(step.data()), c.json);
            } catch (const StepMessageError& error) {
                ADD_FAILURE() << "did not parse: " << error.what();
            }
        } else {
            try {
                parse(c.message, c.binary);
                ADD_FAILURE() << "parsed";
            } catch (const StepMessageError& error) {
                EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error)
                    << error.what();
            }
        }
    }
}

TEST(DataReceivedTest, StepCount) {
    struct Case {
        const char* what;
        const char* message;
        bool has;
        const char* lineText;
    };
    const Case cases[] = {
        {"a whole number", R"({"stepCount": 12})", true, "12"},
        {"the last of repeated members", R"({"stepCount": 1, "x": 0, "stepCount": 2})", true, "2"},
        {"any value is taken unchanged", R"({"stepCount": "twelve"})", true, "\"twelve\""},
        {"null is present", R"({"stepCount": null})", true, "null"},
        {"absent", R"({"steps": 12})", false, "null"},
        {"a name with a NUL after it is another name", "{\"stepCount\\u0000\": 3}", false, "null"},
        {"not an object", R"([{"stepCount": 12}])", false, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DataReceived step = DataReceived::fromText(c.message);
        EXPECT_EQ(step.hasStepCount(), c.has);
        EXPECT_EQ(toLineText(step.stepCount()), c.lineText);
    }
}

TEST(DataReceivedTest, IsVirtualTruthTable) {
    struct Case {
        const char* message;
        bool set;
    };
    const Case cases[] = {
        {R"({"stepCount": 1, "isVirtual": true})", true},
        {R"({"stepCount": 1, "isVirtual": false})", false},
        {R"({"stepCount": 1, "isVirtual": null})", false},
        {R"({"stepCount": 1})", false},
        {R"({"isVirtual": 0})", false},
        {R"({"isVirtual": 0.0})", false},
        {R"({"isVirtual": -0.0})", false},
        {R"({"isVirtual": 1})", true},
        {R"({"isVirtual": -1})", true},
        {R"({"isVirtual": 0.5})", true},
        {R"({"isVirtual": 18446744073709551615})", true},
        {R"({"isVirtual": -9223372036854775808})", true},
        {R"({"isVirtual": NaN})", true},
        {R"({"isVirtual": -Infinity})", true},
        {R"({"isVirtual": "no"})", true},
        {R"({"isVirtual": ""})", false},
        {R"({"isVirtual": [0]})", true},
        {R"({"isVirtual": []})", false},
        {R"({"isVirtual": {"a": 0}})", true},
        {R"({"isVirtual": {}})", false},
        {R"({"isVirtual": true, "isVirtual": false})", false},
        {R"({"isVirtual": 0, "isVirtual": "yes"})", true},
        {R"([{"isVirtual": true}])", false},
        {R"("isVirtual")", false},
        {R"(true)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(DataReceived::fromText(c.message).isVirtual(), c.set);
    }
}

TEST(DataReceivedTest, LineTextAndPageJson) {
    struct Case {
        const char* json;
        const char* lineText;
        const char* pageJson;
    };
    const Case cases[] = {
        {"12", "12", "12"},
        {"-3", "-3", "-3"},
        {"12.0", "12.0", "12.0"},
        {"1.5", "1.5", "1.5"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"NaN", "NaN", "null"},
        {"Infinity", "Infinity", "null"},
        {"-Infinity", "-Infinity", "null"},
        {"null", "null", "null"},
        {"true", "true", "true"},
        {R"("twelve")", R"("twelve")", R"("twelve")"},
        {R"("a\nb\rc\u0000")", R"("a\nb\rc\u0000")", R"("a\nb\rc\u0000")"},
        {"\"\u00FC\u2028\U0001F600\"", R"("\u00FC\u2028\uD83D\uDE00")",
         "\"\u00FC\u2028\U0001F600\""},
        {R"([1, NaN, {"a": Infinity, "b": []}, {}])", R"([1,NaN,{"a":Infinity,"b":[]},{}])",
         R"([1,null,{"a":null,"b":[]},{}])"},
        {R"({"k\ney": "v"})", R"({"k\ney":"v"})", R"({"k\ney":"v"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const DataReceived step = DataReceived::fromText(c.json);
        const std::string line = toLineText(step.data());
        EXPECT_EQ(line, c.lineText);
        EXPECT_EQ(toPageJson(step.data()), c.pageJson);
        for (char ch : line) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(static_cast<unsigned char>(ch));
        }
    }
}

TEST(DataReceivedTest, DeepNestingNeedsNoDeepStack) {
    // Far deeper than any thread's stack would allow for recursive parsing or writing.
    const std::size_t depth = 200000;
    const std::string message = std::string(depth, '[') + "NaN" + std::string(depth, ']');
    const DataReceived step = DataReceived::fromText(message);
    EXPECT_EQ(toLineText(step.data()), message);
    EXPECT_EQ(toPageJson(step.data()), std::string(depth, '[') + "null" + std::string(depth, ']'));
}

TEST(DataReceivedTest, RecordOwnsItsValueWhenMoved) {
    std::vector<DataReceived> steps;
    steps.push_back(DataReceived::fromText(R"({"stepCount": 1})"));
    const rapidjson::Value* first = &steps.front().stepCount();
    for (int i = 2; i <= 20; ++i) {
        steps.push_back(DataReceived::fromText("{\"stepCount\": " + std::to_string(i) + "}"));
    }
    EXPECT_EQ(&steps.front().stepCount(), first);
    EXPECT_EQ(steps.front().stepCount().GetInt(), 1);
    EXPECT_EQ(steps.back().stepCount().GetInt(), 20);
}

}  // namespace
}  // namespace tarnwick
