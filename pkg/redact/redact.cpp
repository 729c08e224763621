#include "pkg/redact/redact.h"

#include <algorithm>
#include <cctype>

#include "pkg/shared/text/text.h"

namespace kova::redact {
namespace {

using shared::text::Lower;

template <class Names>
std::set<std::string, std::less<>> LowerSet(const Names& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& n : names) out.insert(Lower(n));
  return out;
}

}  // namespace

namespace {

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '%';
}
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host[:port]" or "[v6][:port]", separated by commas.
bool HostList(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t from = 0; from <= s.size();) {
    auto comma = std::min(s.find(',', from), s.size());
    std::string_view host = s.substr(from, comma - from);
    std::string_view port;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      port = host.substr(close + 1);
      if (!port.empty() && (port[0] != ':' || !Digits(port.substr(1)))) return false;
    } else {
      auto colon = host.find(':');
      std::string_view name = host.substr(0, colon);
      if (name.empty() || !std::all_of(name.begin(), name.end(), HostChar)) return false;
      if (colon != std::string_view::npos && !Digits(host.substr(colon + 1))) return false;
    }
    from = comma + 1;
  }
  return true;
}

// What may follow the hosts: "/database" without '@', then "?name=value..." options.
bool AfterHosts(std::string_view t) {
  if (t.empty()) return true;
  if (t[0] == '/') {
    auto q = t.find('?');
    std::string_view db = t.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
    if (db.find_first_of("@/") != std::string_view::npos) return false;
    if (q == std::string_view::npos) return true;
    t = t.substr(q);
  }
  std::string_view options = t.substr(1);
  if (options.empty()) return true;
  auto eq = options.find_first_of("=&");
  if (eq == std::string_view::npos || eq == 0 || options[eq] != '=') return false;
  return std::all_of(options.begin(), options.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

// The user-info is what stands before the hosts: the first '/', '?' or end of text that closes
// a list of hosts (after the last '@' before it) followed by a well-formed rest. An '@' in the
// options thus neither hides the hosts nor ends the user-info, and a password holding '@', '/'
// or '?' stays masked. A text with no such place is masked whole after its scheme.
std::string MaskUserInfo(std::string_view uri) {
  auto scheme = uri.find("://");
  auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view rest = uri.substr(start);
  for (std::size_t end = 0; end <= rest.size(); ++end) {
    if (end < rest.size() && rest[end] != '/' && rest[end] != '?') continue;
    auto at = end == 0 ? std::string_view::npos : rest.rfind('@', end - 1);
    std::size_t hosts = at == std::string_view::npos ? 0 : at + 1;
    if (!HostList(rest.substr(hosts, end - hosts)) || !AfterHosts(rest.substr(end))) continue;
    if (hosts == 0) return std::string(uri);
    return std::string(uri.substr(0, start)) + std::string(kRedacted) + std::string(rest.substr(hosts - 1));
  }
  if (rest.empty()) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(kRedacted);
}

Redactor::Redactor(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> address_names)
    : names_(LowerSet(names)), addresses_(LowerSet(address_names)) {}

Redactor::Redactor(const std::vector<std::string>& names, const std::vector<std::string>& address_names)
    : names_(LowerSet(names)), addresses_(LowerSet(address_names)) {}

bool Redactor::Sensitive(std::string_view field_name) const { return names_.contains(Lower(field_name)); }

bool Redactor::Address(std::string_view field_name) const { return addresses_.contains(Lower(field_name)); }

}  // namespace kova::redact
