#include "pkg/shared/search/search.h"

#include <algorithm>

namespace kova::shared::search {
namespace {

template <class T>
bool Find(std::span<const T> list, std::string_view x) {
  auto it = std::lower_bound(list.begin(), list.end(), x,
                             [](const T& entry, std::string_view v) { return std::string_view(entry) < v; });
  return it != list.end() && std::string_view(*it) == x;
}

}  // namespace

bool Strings(std::span<const std::string> list, std::string_view x) { return Find(list, x); }
bool Strings(std::span<const std::string_view> list, std::string_view x) { return Find(list, x); }

}  // namespace kova::shared::search
