#include "pkg/shared/mapper/mapper.h"

namespace kova::shared::mapper {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

namespace detail {
errors::error MapFailure(std::string_view from, std::string_view to, const errors::error& err) {
  return errors::Wrap(
      errors::New("could not map " + std::string(from) + " to " + std::string(to) + ": " + errors::Text(err)));
}
}  // namespace detail

std::string MapPascalToCamelCase(std::string_view name) {
  std::size_t p = 0;
  while (p + 1 < name.size() && !(IsUpper(name[p]) && IsLower(name[p + 1]))) ++p;
  std::string out(name);
  std::size_t lower = p + 1 < name.size() ? (p == 0 ? 1 : p) : name.size();
  for (std::size_t i = 0; i < lower; ++i) out[i] = Lower(out[i]);
  return out;
}

}  // namespace kova::shared::mapper
