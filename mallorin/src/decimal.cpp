#include "decimal.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "mallorin/errors.hpp"
#include "mallorin/value.hpp"

namespace mallorin::detail {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// Takes a leading "+" or "-" off `text`; true for "-".
bool takeSign(std::string_view& text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        return negative;
    }
    return false;
}

std::string_view takeDigits(std::string_view& text) {
    std::size_t count = 0;
    while (count < text.size() && isDigit(text[count])) {
        ++count;
    }
    std::string_view digits = text.substr(0, count);
    text.remove_prefix(count);
    return digits;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

constexpr std::uint64_t INT64_MAGNITUDE_LIMIT =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

/// A magnitude with a sign as a 64-bit integer, when it fits.
std::optional<std::int64_t> signedValue(bool negative, std::uint64_t magnitude) {
    if (negative) {
        if (magnitude > INT64_MAGNITUDE_LIMIT) {
            return std::nullopt;
        }
        return magnitude == INT64_MAGNITUDE_LIMIT ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= INT64_MAGNITUDE_LIMIT) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

/// The value of up to 19 digits (which always fit into 64 bits unsigned).
std::uint64_t magnitudeOf(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> DecimalInteger::toInt64() const {
    if (digits.size() > 19) {
        return std::nullopt;
    }
    return signedValue(negative, magnitudeOf(digits));
}

std::string DecimalInteger::text() const {
    return negative ? "-" + digits : digits;
}

std::optional<DecimalInteger> parseDecimalInteger(std::string_view text) {
    text = trim(text);
    DecimalInteger number;
    const bool negative = takeSign(text);
    std::string_view digits = takeDigits(text);
    if (digits.empty() || !text.empty()) {
        return std::nullopt;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first != std::string_view::npos) {
        number.digits = std::string(digits.substr(first));
        number.negative = negative;
    }
    return number;
}

int compare(const DecimalInteger& a, const DecimalInteger& b) {
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    int magnitude = 0;
    if (a.digits.size() != b.digits.size()) {
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    } else {
        const int order = a.digits.compare(b.digits);
        magnitude = order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    return a.negative ? -magnitude : magnitude;
}

std::int64_t roundDecimalText(std::string_view text) {
    const std::string_view original = text;
    text = trim(text);
    const bool negative = takeSign(text);
    if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
        throw ArithmeticError("cannot round an infinite decimal number");
    }
    if (equalsIgnoringCase(text, "nan") || equalsIgnoringCase(text, "snan")) {
        throw ValueError("cannot round a decimal NaN");
    }
    const std::string_view integerDigits = takeDigits(text);
    std::string_view fractionDigits;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        fractionDigits = takeDigits(text);
    }
    // Exponents are capped far beyond any that matters: an integer part of more than 19 digits
    // overflows anyway, and a number below 10^-1 rounds to zero.
    constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000;
    std::int64_t exponent = 0;
    bool validExponent = true;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        text.remove_prefix(1);
        const bool negativeExponent = takeSign(text);
        const std::string_view exponentDigits = takeDigits(text);
        validExponent = !exponentDigits.empty();
        for (char c : exponentDigits) {
            exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_CAP);
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
    }
    if ((integerDigits.empty() && fractionDigits.empty()) || !validExponent || !text.empty()) {
        throw ArithmeticError("invalid decimal number " + quoteText(original));
    }

    // All digits in a row, and how many of them stand before the decimal point.
    std::string digits = std::string(integerDigits) + std::string(fractionDigits);
    std::int64_t pointAt = static_cast<std::int64_t>(integerDigits.size()) + exponent;
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) {
        return 0;
    }
    digits.erase(0, firstNonZero);
    pointAt -= static_cast<std::int64_t>(firstNonZero);
    // The first digit is not zero now, so pointAt is the number of digits of the integer part.
    if (pointAt > 19) {
        throw ArithmeticError("integer out of the 64-bit range");
    }
    std::uint64_t magnitude = 0;
    char firstFractionDigit = '0';
    if (pointAt > 0) {
        const auto integerLength = static_cast<std::size_t>(pointAt);
        std::string integerPart = digits.substr(0, std::min(integerLength, digits.size()));
        integerPart.resize(integerLength, '0');
        magnitude = magnitudeOf(integerPart);
        if (integerLength < digits.size()) {
            firstFractionDigit = digits[integerLength];
        }
    } else if (pointAt == 0) {
        firstFractionDigit = digits[0];
    }
    // A fraction of one half or more rounds the magnitude up: ties go away from zero.
    if (firstFractionDigit >= '5') {
        ++magnitude;
    }
    const std::optional<std::int64_t> result = signedValue(negative, magnitude);
    if (!result) {
        throw ArithmeticError("integer out of the 64-bit range");
    }
    return *result;
}

}  // namespace mallorin::detail
