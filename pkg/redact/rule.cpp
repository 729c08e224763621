/*
 * Json parses a body, lets Mask walk the tree and writes it out again, while Query works on the
 * raw text pair by pair and Target hands it what follows the question mark. Both ways ask
 * SecretName, so a name is judged alike as a JSON member and as a query key.
 */
#include "pkg/redact/rule.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/redact/redact.h"
#include "pkg/shared/text/text.h"

namespace kova::redact {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 15> kSecretParts{
    "password", "passphrase", "passwd",   "token",    "secret", "apikey", "api_key",  "privatekey",
    "authdata", "template",   "iriscode", "facecode", "image",  "img",    "biometric"};

// A secret member is replaced whole, even when it holds an object or array, so nothing below it is
// visited. Array items have no name of their own and are only searched for members.
void Mask(json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& member : *o) {
      if (SecretName(member.key())) {
        member.value() = kRedacted;
      } else {
        Mask(member.value());
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) Mask(item);
  }
}

// The key of a query pair, decoded enough to compare: '+' and escapes of letters and '_'.
std::string QueryKey(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    // Both digits must be there: "%54" becomes 'T', while "%zz" or a "%5" at the end is copied as
    // it stands. The check also keeps stoi from throwing.
    if (c == '%' && i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

bool SecretName(std::string_view name) {
  std::string lower = shared::text::Lower(name);
  // Without dashes "x-api-key" becomes "xapikey", which holds "apikey". Underscores stay, so
  // "api_key" needs its own fragment.
  lower.erase(std::remove(lower.begin(), lower.end(), '-'), lower.end());
  return std::any_of(kSecretParts.begin(), kSecretParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string Json(std::string_view body) {
  if (body.empty()) return {};
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  // Text that does not parse has no member names to judge, so only its size is given.
  if (ec) return fmt::format("{} bytes", body.size());
  Mask(v);
  return json::serialize(v);
}

std::string Query(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    auto amp = raw_query.find('&', start);
    auto pair = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    // The key is decoded for the comparison only; the output keeps its encoded form. A pair
    // without '=' has no value to hide and is copied.
    if (eq != std::string_view::npos && SecretName(QueryKey(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string Target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, q + 1)) + Query(target.substr(q + 1));
}

}  // namespace kova::redact
