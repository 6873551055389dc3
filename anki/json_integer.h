#pragma once

#include <QtGlobal>

#include <optional>
#include <string_view>

namespace velloro {

// The value of a JSON number literal (already checked against the JSON
// grammar: -?digits[.digits][(e|E)[+|-]digits]) when it is exactly a signed
// 64-bit integer, judged on the decimal text itself: "9000.0" and "9e3"
// give 9000, "9000.5" and "9223372036854775808" give nothing. Pure.
std::optional<qint64> exactInt64(std::string_view literal);

}  // namespace velloro
