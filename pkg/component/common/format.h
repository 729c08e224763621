#pragma once
// Texts of export cells.
#include <string>
#include <string_view>

#include "pkg/shared/record/record.h"

namespace kova::component::common {

// The shortest decimal form that reads back as the same value; exponent form ("1e+06",
// "1.2345678e+07", "1e-05") when the decimal exponent is below -4 or at least 6.
std::string FormatNumber(double v);

// The time in UTC as "2021-03-04 10:20:30.5 +0000 UTC": the fraction only when not zero, without
// trailing zeros.
std::string FormatTime(shared::record::Time t);

// Both joined by the delimiter; one alone when the other is empty; empty when both are.
std::string ConcatenateStrings(std::string_view first, std::string_view second, std::string_view delimiter);

}  // namespace kova::component::common
