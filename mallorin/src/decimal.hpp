#pragma once
// Reading decimal numbers from text exactly as written, without going through double precision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mallorin::detail {

/// A decimal integer of any width: a sign and its digits without leading zeros ("0" for zero,
/// which is never negative).
struct DecimalInteger {
    bool negative = false;
    std::string digits = "0";

    /// The value when it fits into 64 bits.
    std::optional<std::int64_t> toInt64() const;
    /// Plain decimal: a minus sign when negative, no leading zeros.
    std::string text() const;
};

/// Reads an optional sign and at least one ASCII digit, white space around them ignored; none for
/// anything else.
std::optional<DecimalInteger> parseDecimalInteger(std::string_view text);

/// Negative, zero or positive as `a` is less than, equal to or greater than `b`.
int compare(const DecimalInteger& a, const DecimalInteger& b);

/// Rounds a decimal number written as text (white space around it ignored; an optional sign,
/// digits with an optional point, an optional exponent) to the nearest integer, ties away from
/// zero, on the exact value written. ArithmeticError for a text that is no decimal number, for
/// infinity and for a result beyond 64 bits; ValueError for NaN.
std::int64_t roundDecimalText(std::string_view text);

}  // namespace mallorin::detail
