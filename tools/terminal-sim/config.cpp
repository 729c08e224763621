// The terminal's configuration as tests arrange it, without going through the terminal's API.
#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace {

// Overwrites values in the terminal's configuration from a JSON object without adding keys. A held
// number accepts only an integer, other values only their own kind. SetConfig checks every pair
// before writing the first, so a bad one leaves the configuration untouched.
bool SameKind(const json::value& held, const json::value& given) {
  if (held.is_number()) return given.is_int64() || given.is_uint64();
  return held.kind() == given.kind();
}

}  // namespace

errors::error Device::SetConfig(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) return body.err();
  std::lock_guard lock(impl_->mu);
  for (const auto& [key, value] : *body) {
    auto held = impl_->config.if_contains(key);
    if (!held) return errors::New("\"" + std::string(key) + "\" is not a configuration key");
    if (!SameKind(*held, value)) return errors::New("\"" + std::string(key) + "\" has the wrong type");
  }
  // Nested objects are replaced whole, not merged.
  for (auto& [key, value] : *body) impl_->config[key] = std::move(value);
  return nullptr;
}

}  // namespace kova::tools::terminalsim
