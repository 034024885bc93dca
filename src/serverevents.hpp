#pragma once
// The server events that the step server queues for the dispatch loop, and the decoding of step
// messages. No Beast here: the decoder is used on its own by tests, benchmarks and the fuzzer.

#include <rapidjson/document.h>

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

/// A step message that does not parse; what() is the JSON reader's description of the fault.
class StepMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A step client has opened its connection.
struct Connected {};

/// The handling of a step client's connection has ended.
struct Disconnected {};

/// One parsed step message. Nothing in it is checked when it is made; the properties read the
/// parsed value anew on every call.
class DataReceived {
public:
    /// Parses a text message. Throws StepMessageError when it is not exactly one JSON value.
    static DataReceived fromText(std::string_view text);

    /// Parses a binary message: UTF-8, UTF-16 or UTF-32 by byte-order mark or, without one, by
    /// the zero bytes among the first four; UTF-8 otherwise. Throws StepMessageError.
    static DataReceived fromBinary(std::span<const std::byte> bytes);

    DataReceived(DataReceived&&) noexcept;
    DataReceived& operator=(DataReceived&&) noexcept;
    ~DataReceived();

    /// The whole parsed value.
    const rapidjson::Value& data() const noexcept;

    /// Whether the value is an object with a "stepCount" member.
    bool hasStepCount() const noexcept;

    /// The last "stepCount" member, unchanged; a null value when there is none.
    const rapidjson::Value& stepCount() const noexcept;

    /// The last "isVirtual" member read as a flag: set when true, a non-zero number, or a
    /// non-empty text, array or object; clear otherwise and when absent.
    bool isVirtual() const noexcept;

private:
    struct Storage;
    explicit DataReceived(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> storage_;  ///< the value and its memory; stable address when moved
};

using ServerEvent = std::variant<Connected, Disconnected, DataReceived>;

/// `value` as JSON text for the page; NaN and infinities, which JSON lacks, become null.
std::string toPageJson(const rapidjson::Value& value);

/// `value` as written into a log line: JSON text (a whole number in decimal digits, a text quoted
/// and escaped, so that it can never break the line), NaN and infinities as NaN, Infinity.
std::string toLineText(const rapidjson::Value& value);

}  // namespace tarnwick
