#include "serverevents.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tarnwick {
namespace {

/// Validated text, NaN and infinities; iterative, so that a deeply nested message cannot exhaust
/// the step server thread's stack.
constexpr unsigned PARSE_FLAGS = rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;

/// The bytes of one message as a RapidJSON input byte stream. Unlike RapidJSON's MemoryStream it
/// tells a NUL byte in the message from the end of the message: the reader sees '\0' in both
/// cases and stops, so the caller checks afterwards which one it was.
template <typename CharT>
class MessageStream {
public:
    using Ch = CharT;

    MessageStream(const void* data, std::size_t size)
        : data_(static_cast<const Ch*>(data)), size_(size) {}

    Ch Peek() const { return pos_ < size_ ? data_[pos_] : Ch{}; }
    Ch Take() {
        if (pos_ < size_) {
            return data_[pos_++];
        }
        overran_ = true;
        return Ch{};
    }
    std::size_t Tell() const { return pos_; }
    /// For the encoding detection: the next four bytes, or null when fewer are left.
    const Ch* Peek4() const { return size_ - pos_ >= 4 ? data_ + pos_ : nullptr; }

    // The output half of RapidJSON's stream concept; never used for reading.
    Ch* PutBegin() {
        RAPIDJSON_ASSERT(false);
        return nullptr;
    }
    void Put(Ch) { RAPIDJSON_ASSERT(false); }
    void Flush() { RAPIDJSON_ASSERT(false); }
    std::size_t PutEnd(Ch*) {
        RAPIDJSON_ASSERT(false);
        return 0;
    }

    std::size_t size() const { return size_; }
    /// Whether a read went past the last byte (the reader's look-ahead at the end).
    bool overran() const { return overran_; }

private:
    const Ch* data_;        ///< the message, not owned
    std::size_t size_;      ///< its length in bytes
    std::size_t pos_ = 0;   ///< the next byte to read
    bool overran_ = false;  ///< a read found no byte left
};

StepMessageError parseError(rapidjson::ParseErrorCode code, std::size_t offset) {
    return StepMessageError(std::string(rapidjson::GetParseError_En(code)) + " (offset " +
                            std::to_string(offset) + ")");
}

/// Bytes per code unit and of the byte-order mark of each encoding, indexed by UTFType.
constexpr std::size_t UNIT_BYTES[] = {1, 2, 2, 4, 4};
constexpr std::size_t BOM_BYTES[] = {3, 2, 2, 4, 4};

/// The last member named `key` of `value`; null when `value` is no object or has none. RapidJSON
/// keeps every repeated member, and the last one counts.
const rapidjson::Value* findLast(const rapidjson::Value& value, std::string_view key) {
    if (!value.IsObject()) {
        return nullptr;
    }
    for (auto it = value.MemberEnd(); it != value.MemberBegin();) {
        --it;
        if (it->name.GetStringLength() == key.size() &&
            std::memcmp(it->name.GetString(), key.data(), key.size()) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

/// Writes `root` without recursion (a message may nest thousands of levels deep). NaN and
/// infinities go to the writer as they are unless `nonFiniteAsNull`.
template <typename Writer>
void writeValue(const rapidjson::Value& root, Writer& writer, bool nonFiniteAsNull) {
    struct Frame {
        const rapidjson::Value* container;  ///< an object or array being written
        rapidjson::SizeType next;           ///< its next member or element
    };
    std::vector<Frame> open;
    auto begin = [&](const rapidjson::Value& value) {
        if (value.IsObject()) {
            writer.StartObject();
            open.push_back({&value, 0});
        } else if (value.IsArray()) {
            writer.StartArray();
            open.push_back({&value, 0});
        } else if (nonFiniteAsNull && value.IsDouble() && !std::isfinite(value.GetDouble())) {
            writer.Null();
        } else {
            value.Accept(writer);
        }
    };
    begin(root);
    while (!open.empty()) {
        const rapidjson::Value& container = *open.back().container;
        const rapidjson::SizeType index = open.back().next++;
        if (container.IsObject()) {
            if (index == container.MemberCount()) {
                writer.EndObject();
                open.pop_back();
                continue;
            }
            const auto& member = *(container.MemberBegin() + index);
            writer.Key(member.name.GetString(), member.name.GetStringLength());
            begin(member.value);
        } else {
            if (index == container.Size()) {
                writer.EndArray();
                open.pop_back();
                continue;
            }
            begin(container[index]);
        }
    }
}

/// Whether some text of `root` (a member name or a string) holds a UTF-16 surrogate. RapidJSON
/// 1.1 refuses a lone high surrogate escape but lets a lone low one ("\udc00") through as the bytes
/// ED B0 80, which are no UTF-8: the page's WebSocket and every JSON reader after us would refuse
/// them, so such a message counts as not parsing, like one with a lone high surrogate.
bool holdsSurrogate(const rapidjson::Value& root) {
    auto surrogate = [](const rapidjson::Value& text) {
        const char* bytes = text.GetString();
        const rapidjson::SizeType size = text.GetStringLength();
        for (rapidjson::SizeType i = 0; i + 1 < size; ++i) {
            if (static_cast<unsigned char>(bytes[i]) == 0xED &&
                static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
                return true;
            }
        }
        return false;
    };
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty()) {
        const rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (value.IsString()) {
            if (surrogate(value)) {
                return true;
            }
        } else if (value.IsObject()) {
            for (const auto& member : value.GetObject()) {
                if (surrogate(member.name)) {
                    return true;
                }
                pending.push_back(&member.value);
            }
        } else if (value.IsArray()) {
            for (const auto& element : value.GetArray()) {
                pending.push_back(&element);
            }
        }
    }
    return false;
}

/// The reader's stack for one message: enough for a step message without growing.
constexpr std::size_t PARSE_STACK_BYTES = 256;

}  // namespace

/// One parsed message with the memory its value lives in. RapidJSON's own document would take a
/// 64 KiB block for every message; a step message fits in the inline buffer here, and a larger
/// one grows in small blocks. Queued steps thus cost a few hundred bytes each.
struct DataReceived::Storage {
    static constexpr std::size_t INLINE_BYTES = 128;  ///< the first block: three members fit
    static constexpr std::size_t BLOCK_BYTES = 4096;  ///< each further block

    alignas(std::max_align_t) char buffer[INLINE_BYTES];
    rapidjson::MemoryPoolAllocator<> allocator{buffer, sizeof buffer, BLOCK_BYTES};
    rapidjson::Document document{&allocator, PARSE_STACK_BYTES};
};

DataReceived::DataReceived(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
DataReceived::DataReceived(DataReceived&&) noexcept = default;
DataReceived& DataReceived::operator=(DataReceived&&) noexcept = default;
DataReceived::~DataReceived() = default;

const rapidjson::Value& DataReceived::data() const noexcept {
    return storage_->document;
}

DataReceived DataReceived::fromText(std::string_view text) {
    auto storage = std::make_unique<Storage>();
    rapidjson::Document* document = &storage->document;
    MessageStream<char> stream(text.data(), text.size());
    document->ParseStream<PARSE_FLAGS, rapidjson::UTF8<>>(stream);
    if (document->HasParseError()) {
        throw parseError(document->GetParseError(), document->GetErrorOffset());
    }
    if (stream.Tell() != stream.size()) {
        // The reader stopped at a NUL byte as if the message ended there.
        throw parseError(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    }
    if (holdsSurrogate(*document)) {
        throw StepMessageError(
            rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
    }
    return DataReceived(std::move(storage));
}

DataReceived DataReceived::fromBinary(std::span<const std::byte> bytes) {
    auto storage = std::make_unique<Storage>();
    rapidjson::Document* document = &storage->document;
    MessageStream<unsigned char> stream(bytes.data(), bytes.size());
    rapidjson::AutoUTFInputStream<unsigned, MessageStream<unsigned char>> decoded(stream);
    const auto type = static_cast<std::size_t>(decoded.GetType());
    const std::size_t bom = decoded.HasBOM() ? BOM_BYTES[type] : 0;
    if ((bytes.size() - bom) % UNIT_BYTES[type] != 0) {
        // A partial code unit at the end would otherwise be read as if padded with zero bytes.
        throw StepMessageError("Invalid encoding: the message ends inside a character. (offset " +
                               std::to_string(bytes.size()) + ")");
    }
    document->ParseStream<PARSE_FLAGS, rapidjson::AutoUTF<unsigned>>(decoded);
    if (document->HasParseError()) {
        throw parseError(document->GetParseError(), document->GetErrorOffset());
    }
    if (!stream.overran()) {
        // The character after the value was a real NUL, not the end of the message.
        throw parseError(rapidjson::kParseErrorDocumentRootNotSingular,
                         stream.Tell() - UNIT_BYTES[type]);
    }
    if (holdsSurrogate(*document)) {
        throw StepMessageError(
            rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
    }
    return DataReceived(std::move(storage));
}

bool DataReceived::hasStepCount() const noexcept {
    return findLast(data(), "stepCount") != nullptr;
}

const rapidjson::Value& DataReceived::stepCount() const noexcept {
    static const rapidjson::Value NONE;
    const rapidjson::Value* value = findLast(data(), "stepCount");
    return value != nullptr ? *value : NONE;
}

bool DataReceived::isVirtual() const noexcept {
    const rapidjson::Value* value = findLast(data(), "isVirtual");
    if (value == nullptr) {
        return false;
    }
    switch (value->GetType()) {
        case rapidjson::kNullType:
        case rapidjson::kFalseType:
            return false;
        case rapidjson::kTrueType:
            return true;
        case rapidjson::kNumberType:
            if (value->IsUint64()) {
                return value->GetUint64() != 0;
            }
            if (value->IsInt64()) {
                return value->GetInt64() != 0;
            }
            return value->GetDouble() != 0.0;  // NaN counts as set, -0.0 as clear
        case rapidjson::kStringType:
            return value->GetStringLength() != 0;
        case rapidjson::kArrayType:
            return !value->Empty();
        case rapidjson::kObjectType:
            return value->MemberCount() != 0;
    }
    return false;
}

std::string toPageJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writeValue(value, writer, true);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string toLineText(const rapidjson::Value& value) {
    // ASCII output: every control character and every non-ASCII character (among them the
    // Unicode line and paragraph separators) is written as a \u escape.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
        writer(buffer);
    writeValue(value, writer, false);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace tarnwick
