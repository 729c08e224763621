#pragma once
// Membership tests in sorted lists.
#include <span>
#include <string>
#include <string_view>

namespace kova::shared::search {

// True when x is in `list`, which must be sorted ascending byte-wise; found by halving.
bool Strings(std::span<const std::string> list, std::string_view x);
bool Strings(std::span<const std::string_view> list, std::string_view x);

}  // namespace kova::shared::search
