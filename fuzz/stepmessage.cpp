// The step-message decoder: any bytes as a text and as a binary message. What parses must answer
// every property, and its texts for the page and the log must be sound: page JSON is standard JSON,
// a log text is one line of ASCII that reads back as the same value.

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serverevents.hpp"

namespace {

using tarnwick::DataReceived;
using tarnwick::StepMessageError;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

/// A log text: ASCII without C0 controls, so it can never break or forge a line (JSON leaves DEL
/// unescaped; it does no harm).
void checkLineText(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte < 0x80, "log text holds a control or non-ASCII byte");
    }
}

/// Deep equality that keeps member order and repeated names, with NaN equal to NaN and 0.0 apart
/// from -0.0.
bool sameValue(const rapidjson::Value& a, const rapidjson::Value& b) {
    if (a.GetType() != b.GetType()) {
        return false;
    }
    if (a.IsNumber()) {
        if (a.IsDouble() != b.IsDouble()) {
            return false;
        }
        if (a.IsDouble()) {
            const double x = a.GetDouble();
            const double y = b.GetDouble();
            return std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y);
        }
        return a.IsInt64() ? b.IsInt64() && a.GetInt64() == b.GetInt64()
                           : b.IsUint64() && a.GetUint64() == b.GetUint64();
    }
    if (a.IsString()) {
        return std::string_view(a.GetString(), a.GetStringLength()) ==
               std::string_view(b.GetString(), b.GetStringLength());
    }
    if (a.IsArray()) {
        if (a.Size() != b.Size()) {
            return false;
        }
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
            if (!sameValue(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount()) {
            return false;
        }
        for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y) {
            if (!sameValue(x->name, y->name) || !sameValue(x->value, y->value)) {
                return false;
            }
        }
        return true;
    }
    return true;  // null, true, false
}

void exercise(const DataReceived& record) {
    const bool has = record.hasStepCount();
    const rapidjson::Value& count = record.stepCount();
    check(has || count.IsNull(), "stepCount without a member is not null");
    (void)record.isVirtual();

    const std::string countLine = tarnwick::toLineText(count);
    checkLineText(countLine);

    const std::string page = tarnwick::toPageJson(record.data());
    rapidjson::Document reparsed;
    reparsed.Parse<rapidjson::kParseValidateEncodingFlag>(page.data(), page.size());
    check(!reparsed.HasParseError(), "page JSON is not standard JSON");

    // The log text is one JSON value that reads back as the same value. (Read back in full
    // precision: the decoder's default number reading may miss the nearest double by an ulp for
    // numbers of more than 17 digits, which only such absurd step counts show.)
    const std::string line = tarnwick::toLineText(record.data());
    checkLineText(line);
    const DataReceived again = DataReceived::fromText(line);
    check(again.isVirtual() == record.isVirtual(), "isVirtual differs after reading back");
    check(again.hasStepCount() == has, "stepCount presence differs after reading back");
    rapidjson::Document exact;
    exact.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
                rapidjson::kParseIterativeFlag>(line.data(), line.size());
    check(!exact.HasParseError(), "log text is no JSON value");
    check(sameValue(exact, record.data()), "log text does not read back the same");
}

std::optional<DataReceived> decode(auto&& parse) {
    try {
        return parse();
    } catch (const StepMessageError&) {
        return std::nullopt;
    }
}

/// Whether bytes could announce another encoding than UTF-8 to the binary decoder: a byte-order
/// mark at the start, or a zero byte anywhere (a NUL in text is a fault of its own).
bool mayLookLikeOtherEncoding(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) {
        return true;
    }
    return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFE\xFF") ||
           bytes.starts_with("\xFF\xFE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fromText = decode([&] { return DataReceived::fromText(text); });
    const auto fromBinary = decode([&] {
        return DataReceived::fromBinary(std::span(reinterpret_cast<const std::byte*>(data), size));
    });
    if (fromText) {
        exercise(*fromText);
    }
    if (fromBinary) {
        exercise(*fromBinary);
    }
    // Plain UTF-8 sent as a binary message is the same message as the text.
    if (!mayLookLikeOtherEncoding(text)) {
        check(fromText.has_value() == fromBinary.has_value(), "text and binary disagree");
        if (fromText) {
            check(
                tarnwick::toLineText(fromText->data()) == tarnwick::toLineText(fromBinary->data()),
                "text and binary give different values");
        }
    }
    return 0;
}
