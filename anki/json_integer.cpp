#include "anki/json_integer.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace velloro {

std::optional<qint64> exactInt64(std::string_view literal)
{
    const bool negative = literal.starts_with('-');
    if (negative)
        literal.remove_prefix(1);

    // Split into significant digits and a decimal exponent:
    // value = digits * 10^(exponent - fraction length).
    const auto expAt = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, expAt);
    const auto pointAt = mantissa.find('.');
    std::string digits(mantissa.substr(0, pointAt));
    const std::size_t integerLength = digits.size();
    if (pointAt != std::string_view::npos)
        digits += mantissa.substr(pointAt + 1);

    // The exponent saturates: anything beyond +-10^6 is far outside the range
    // or rounds every digit away, and the digit tests below still decide.
    long long exponent = 0;
    if (expAt != std::string_view::npos) {
        std::string_view exp = literal.substr(expAt + 1);
        const bool expNegative = exp.starts_with('-');
        if (exp.starts_with('-') || exp.starts_with('+'))
            exp.remove_prefix(1);
        for (char c : exp)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000LL);
        if (expNegative)
            exponent = -exponent;
    }

    // Digits before this position form the integer part; every digit at or
    // after it must be 0 for the value to be an integer.
    const long long point = static_cast<long long>(integerLength) + exponent;
    const std::size_t kept =
        static_cast<std::size_t>(std::clamp(point, 0LL, (long long)digits.size()));
    if (std::any_of(digits.begin() + kept, digits.end(), [](char c) { return c != '0'; }))
        return std::nullopt;

    std::string integer = digits.substr(0, kept);
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    if (integer.empty())
        return 0;
    const long long trailingZeros = point - static_cast<long long>(kept);
    if (static_cast<long long>(integer.size()) + trailingZeros > 19)
        return std::nullopt;  // at least 10^19, beyond 2^63
    integer.append(static_cast<std::size_t>(trailingZeros), '0');

    std::uint64_t magnitude = 0;  // at most 19 digits: fits, no overflow
    for (char c : integer)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');

    constexpr std::uint64_t maxPositive = INT64_MAX;
    if (!negative)
        return magnitude <= maxPositive ? std::optional<qint64>(qint64(magnitude)) : std::nullopt;
    if (magnitude > maxPositive + 1)
        return std::nullopt;
    return static_cast<qint64>(0 - magnitude);  // wraps to the exact value, -2^63 included
}

}  // namespace velloro
