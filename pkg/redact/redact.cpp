#include "pkg/redact/redact.h"

#include <algorithm>
#include <cctype>

namespace kova::redact {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class Names>
std::set<std::string, std::less<>> LowerSet(const Names& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& n : names) out.insert(Lower(n));
  return out;
}

}  // namespace

std::string MaskUserInfo(std::string_view uri) {
  auto scheme = uri.find("://");
  auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last '@' ends the user-info even when a password holds unescaped '@' or '/'.
  auto at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(kRedacted) + std::string(uri.substr(at));
}

Redactor::Redactor(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> address_names)
    : names_(LowerSet(names)), addresses_(LowerSet(address_names)) {}

Redactor::Redactor(const std::vector<std::string>& names, const std::vector<std::string>& address_names)
    : names_(LowerSet(names)), addresses_(LowerSet(address_names)) {}

bool Redactor::Sensitive(std::string_view field_name) const { return names_.contains(Lower(field_name)); }

bool Redactor::Address(std::string_view field_name) const { return addresses_.contains(Lower(field_name)); }

}  // namespace kova::redact
