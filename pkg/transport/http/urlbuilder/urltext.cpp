/*
 * Adds query parameters to a URL text, following the rules of Go's net/url for escaping and error
 * wording. WithQuery rejects control characters, splits the text into views, checks the host,
 * normalises path and fragment, and merges the existing query with the new parameters. One table
 * in ShouldEscape, selected by Mode, drives encoding, the check for already valid text and the
 * host check. Errors pass back as values, and the first one ends the work.
 */
#include "pkg/transport/http/urlbuilder/urltext.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace kova::transport::http::urlbuilder {
namespace {

enum class Mode { Path, Fragment, Query, Host };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host) {
    // These are accepted as they stand in a host, including the colon and brackets of an IPv6
    // address. Anything else goes on to the switch.
    for (char allowed : std::string_view("!$&'()*+,;=:[]<>\"")) {
      if (c == static_cast<unsigned char>(allowed)) return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Within a path only "?" of this group is escaped, since it would start the query. In a
      // query the whole group is escaped, so "&" or "=" inside a value cannot be taken for a
      // separator.
      if (mode == Mode::Path) return c == '?';
      if (mode == Mode::Fragment) return false;
      return true;
    case '!':
    case '(':
    case ')':
    case '*': return mode != Mode::Fragment;
    default: return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  for (unsigned char c : s) {
    // Form encoding writes a space as "+". A real plus sign becomes "%2B", so the two stay
    // distinct when decoded.
    if (c == ' ' && mode == Mode::Query) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // The percent sign may pass because Reescape has already decoded the text, which proves that
    // its escapes are well formed.
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::error EscapeError(std::string_view s, std::size_t at) {
  // Quotes up to three characters: "%zz" in "/bad%zz", or less when the text ends early.
  return errors::New(fmt::format("invalid URL escape \"{}\"", s.substr(at, 3)));
}

errors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 reports an error. "%41" gives 4 *
      // 16 + 1 = 65, the letter A, and the index then skips the two digits.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return EscapeError(s, i);
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::Query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The escaped form of a path or fragment: kept as written when that is a valid encoding.
errors::Result<std::string> Reescape(std::string_view raw, Mode mode) {
  auto decoded = Unescape(raw, mode);
  if (!decoded) return decoded.err();
  // Keeping valid text preserves the writer's choices: "/a!b/%2F" stays as it is, while the space
  // in "/a b" forces a fresh encoding to "/a%20b".
  return ValidEncoded(raw, mode) ? std::string(raw) : Escape(*decoded, mode);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A colon with nothing after it passes, so "host:" is accepted.
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

errors::error CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for after the bracket: "[::1]:80"
  // gives the name "::1" and the port ":80". Otherwise the last colon starts the port.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return errors::New(fmt::format("invalid port \"{}\" after host", port));
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') return EscapeError(name, i);
    // Bytes from 0x80 up are let through here and percent-encoded when the URL is put together.
    if (c < 0x80 && ShouldEscape(c, Mode::Host)) {
      return errors::New(fmt::format("invalid character \"{}\" in host name", name.substr(i, 1)));
    }
  }
  return nullptr;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      // Makes control characters visible in error texts: a line break comes out as a backslash and
      // an n.
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

using Values = std::map<std::string, std::vector<std::string>>;

// Reads a query text; the first failure is reported, the remaining pairs are still read.
errors::error ParseQuery(std::string_view raw, Values& values) {
  errors::error first;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Skips the empty pieces left by a doubled, leading or trailing "&".
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = errors::New("invalid semicolon separator in query");
      continue;
    }
    // Splits at the first "=" only: "a=b=c" is key "a" with value "b=c", and a bare "a" gets an
    // empty value.
    const auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Mode::Query);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Mode::Query);
    if (!key || !value) {
      if (!first) first = key ? value.err() : key.err();
      continue;
    }
    values[*key].push_back(*value);
  }
  return first;
}

std::string Encode(const Values& values) {
  std::string out;
  // The map yields keys in sorted order, and values of one key keep the order in which they were
  // added, so the output is predictable.
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += Escape(key, Mode::Query) + "=" + Escape(value, Mode::Query);
    }
  }
  return out;
}

// The views point into the text given to Split, which must outlive them. The optional fragment
// tells a trailing "#" from no fragment at all.
struct Parts {
  std::string_view scheme, authority, path, query;
  std::optional<std::string_view> fragment;
};

errors::Result<Parts> Split(std::string_view text) {
  Parts p;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    p.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return errors::New("missing protocol scheme");
  p.scheme = text.substr(0, sep);
  text = text.substr(sep + 3);
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    p.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  const auto slash = text.find('/');
  p.authority = text.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  return p;
}

errors::error ParseError(std::string_view text, const errors::error& reason) {
  return errors::New(fmt::format("parse {}: {}", Quote(text), errors::Text(reason)));
}

}  // namespace

errors::Result<std::string> WithQuery(std::string_view text, const std::map<std::string, std::string>& params) {
  for (unsigned char c : text) {
    // Checked before any splitting, so a control character is reported ahead of other problems in
    // the text.
    if (c < 0x20 || c == 0x7f) return ParseError(text, errors::New("net/url: invalid control character in URL"));
  }
  auto parts = Split(text);
  if (!parts) return ParseError(text, parts.err());
  if (auto err = CheckHost(parts->authority)) return ParseError(text, err);
  auto path = Reescape(parts->path, Mode::Path);
  if (!path) return ParseError(text, path.err());
  std::optional<std::string> fragment;
  if (parts->fragment) {
    auto f = Reescape(*parts->fragment, Mode::Fragment);
    if (!f) return ParseError(text, f.err());
    fragment = *f;
  }
  Values values;
  // Query errors are returned as they are, without the "parse" prefix and quoted URL the other
  // failures get.
  if (auto err = ParseQuery(parts->query, values)) return err;
  // Appends rather than replaces: a=2 added to a route with a=0 yields both, the route's value
  // first.
  for (const auto& [key, value] : params) values[key].push_back(value);
  std::string out =
      std::string(parts->scheme) + "://" + Escape(parts->authority, Mode::Host) + *path + "?" + Encode(values);
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kova::transport::http::urlbuilder
