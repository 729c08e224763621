/*
 * Searches a text for substrings in order; an empty one matches, an empty list does not.
 */
#include "pkg/comparer/comparer.h"

namespace kova::comparer::detail {

bool AnyOf(std::string_view text, std::span<const std::string_view> subs) {
  for (auto sub : subs) {
    if (text.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kova::comparer::detail
