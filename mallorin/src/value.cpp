#include "mallorin/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

namespace mallorin {

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::Empty:
            return "NoneType";
        case Kind::Boolean:
            return "bool";
        case Kind::Integer:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Text:
            return "str";
        case Kind::List:
            return "list";
        case Kind::Tuple:
            return "tuple";
        case Kind::Dict:
            return "dict";
    }
    return "unknown";
}

bool operator==(const Tuple& a, const Tuple& b) {
    return a.items_ == b.items_;
}

Dict::Dict(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const Entry& entry : entries) {
        set(entry.key, entry.value);
    }
}

Value* Dict::find(const Value& key) {
    for (Entry& entry : entries_) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

const Value* Dict::find(const Value& key) const {
    for (const Entry& entry : entries_) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

Value& Dict::at(const Value& key) {
    if (Value* value = find(key)) {
        return *value;
    }
    throw KeyError(key.repr());
}

const Value& Dict::at(const Value& key) const {
    if (const Value* value = find(key)) {
        return *value;
    }
    throw KeyError(key.repr());
}

Value& Dict::set(Value key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    return entries_.back().value;
}

std::optional<Value> Dict::pop(const Value& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&key](const Entry& entry) { return entry.key == key; });
    if (it == entries_.end()) {
        return std::nullopt;
    }
    std::optional<Value> value(std::move(it->value));
    entries_.erase(it);
    return value;
}

List Dict::keys() const {
    List keys;
    keys.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        keys.push_back(entry.key);
    }
    return keys;
}

bool operator==(const Dict& a, const Dict& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return std::all_of(a.begin(), a.end(), [&b](const Dict::Entry& entry) {
        const Value* other = b.find(entry.key);
        return other != nullptr && *other == entry.value;
    });
}

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
}

void Value::throwWrongKind(Kind expected) const {
    throw TypeError("expected a '" + std::string(mallorin::kindName(expected)) + "', got a '" +
                    std::string(kindName()) + "'");
}

std::int64_t Value::toInteger() const {
    if (is(Kind::Boolean)) {
        return std::get<bool>(data_) ? 1 : 0;
    }
    if (is(Kind::Integer)) {
        return std::get<std::int64_t>(data_);
    }
    throw TypeError("expected an integer, got a '" + std::string(kindName()) + "'");
}

double Value::toDouble() const {
    if (is(Kind::Float)) {
        return std::get<double>(data_);
    }
    if (is(Kind::Boolean) || is(Kind::Integer)) {
        return static_cast<double>(toInteger());
    }
    throw TypeError("expected a number, got a '" + std::string(kindName()) + "'");
}

std::size_t Value::characterLength(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 1;
    }
    if (pos + length > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            return 1;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are no characters.
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 1;
    }
    return length;
}

List Value::elements() const {
    List result;
    forEach([&result](const Value& element) { result.push_back(element); });
    return result;
}

std::string quoteText(std::string_view text) {
    const bool hasSingle = text.find('\'') != std::string_view::npos;
    const bool hasDouble = text.find('"') != std::string_view::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

namespace {

std::string formatDouble(double d) {
    if (std::isnan(d)) {
        return "nan";
    }
    if (std::isinf(d)) {
        return d > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    std::string text(buffer, end);
    // Keep a double recognisable as one: 2.0 rather than 2.
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

void appendRepr(std::string& out, const Value& value);

template <class Sequence>
void appendSequence(std::string& out, const Sequence& items, char open, char close) {
    out += open;
    bool first = true;
    for (const Value& item : items) {
        if (!first) {
            out += ", ";
        }
        first = false;
        appendRepr(out, item);
    }
    out += close;
}

void appendRepr(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Kind::Empty:
            out += "None";
            return;
        case Kind::Boolean:
            out += value.asBool() ? "True" : "False";
            return;
        case Kind::Integer:
            out += std::to_string(value.asInt());
            return;
        case Kind::Float:
            out += formatDouble(value.asFloat());
            return;
        case Kind::Text:
            out += quoteText(value.asText());
            return;
        case Kind::List:
            appendSequence(out, value.asList(), '[', ']');
            return;
        case Kind::Tuple:
            if (value.asTuple().size() == 1) {
                out += '(';
                appendRepr(out, value.asTuple()[0]);
                out += ",)";
            } else {
                appendSequence(out, value.asTuple(), '(', ')');
            }
            return;
        case Kind::Dict: {
            out += '{';
            bool first = true;
            for (const Dict::Entry& entry : value.asDict()) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                appendRepr(out, entry.key);
                out += ": ";
                appendRepr(out, entry.value);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string Value::repr() const {
    std::string out;
    appendRepr(out, *this);
    return out;
}

std::string Value::str() const {
    return is(Kind::Text) ? asText() : repr();
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
    return out << value.repr();
}

std::ostream& operator<<(std::ostream& out, const Tuple& tuple) {
    return out << Value(tuple);
}

std::ostream& operator<<(std::ostream& out, const Dict& dict) {
    return out << Value(dict);
}

}  // namespace mallorin
