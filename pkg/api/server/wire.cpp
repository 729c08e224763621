/*
 * Builds the bytes of HTTP answers and judges request heads, on strings and plain values without
 * any I/O. An Answer should pass AnswerFault first, because the serializers append its names and
 * values unchecked. Both write the head through AppendHead, which drops the handler's framing
 * fields, so that length, encoding and connection handling are decided here alone. A chunked
 * answer is the head from SerializeStreamHead, then Chunk results, then kLastChunk. Refusal,
 * OriginForm and AsksWebSocket work on parts of a request that is already parsed.
 */
#include "pkg/api/server/wire.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

namespace kova::api::server {
namespace {

bool IsTokenByte(char c) {
  // isalnum is undefined for negative values, which bytes above 127 become where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Emptiness is tested apart because all_of is true for an empty range.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenByte); }

bool IsFieldValue(std::string_view s) {
  // A CR or LF would end the header line early and turn the rest of the value into another field.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Set by Serialize itself.
bool Framing(std::string_view name) {
  // Only `name` is lowered, so `other` has to be written in lower case.
  auto is = [&](std::string_view other) {
    return name.size() == other.size() && std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return is("content-length") || is("transfer-encoding") || is("connection");
}

template <class Number>
void AppendNumber(std::string& out, Number n) {
  // Enough for a 64-bit number, at most 20 characters with its sign, so the conversion's error is
  // not checked.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The status line and the handler's own fields.
void AppendHead(std::string& out, int status, const http::Headers& headers) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.append(" ").append(http::StatusText(status)).append("\r\n");
  for (const auto& [name, value] : headers.All()) {
    // A declared Content-Length is dropped here too, though Length still reads it for a HEAD
    // answer.
    if (Framing(name)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
}

// The length of the body a GET gives: the one held, or, for a HEAD answer whose handler declared
// a length and sent no bytes (as a file server does), the length declared.
std::size_t Length(const Answer& a, bool head) {
  if (!head || !a.body.empty()) return a.body.size();
  const std::string declared = a.headers.Get("Content-Length");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
  // The whole text has to be a number that fits: "120" gives 120, while "120a", "-1" or an empty
  // text gives 0.
  if (ec != std::errc() || end != declared.data() + declared.size() || declared.empty()) return 0;
  return n;
}

}  // namespace

Answer PlainAnswer(int status) {
  Answer a;
  a.status = status;
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.body = fmt::format("{} {}", status, http::StatusText(status));
  return a;
}

Answer TooLargeAnswer() {
  Answer a;
  a.status = 413;
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.body = "request body too large\n";
  return a;
}

std::string AnswerFault(const Answer& a) {
  // An unset status counts as 200, as it does when the answer is serialized.
  int status = a.status == 0 ? 200 : a.status;
  if (status < 200 || status > 999) return fmt::format("status {}", status);
  std::size_t size = 64;
  for (const auto& [name, value] : a.headers.All()) {
    // The name is cut to 64 bytes to keep the message short.
    if (!IsToken(name)) return fmt::format("header name \"{}\"", name.substr(0, 64));
    if (!IsFieldValue(value)) return fmt::format("header \"{}\" holds a line break", name);
    // The 4 covers ": " and the line end: "ETag" with the value "abc" adds 4 + 3 + 4 = 11 bytes.
    size += name.size() + value.size() + 4;
  }
  if (size > kHeadLimit) return fmt::format("head of {} bytes", size);
  return {};
}

bool Bodiless(int status) { return status < 200 || status == 204 || status == 304; }

std::string Serialize(const Answer& a, bool keep_alive, bool head) {
  const int status = a.status == 0 ? 200 : a.status;
  const bool bodiless = Bodiless(status);
  std::string out;
  out.reserve(256 + (bodiless || head ? 0 : a.body.size()));
  AppendHead(out, status, a.headers);
  if (!bodiless) {
    out.append("Content-Length: ");
    // Written even when it is 0, since on a kept connection the client finds the end of the answer
    // by it.
    AppendNumber(out, Length(a, head));
    out.append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!bodiless && !head) out.append(a.body);
  return out;
}

std::string SerializeStreamHead(const Answer& a, bool keep_alive, bool chunked) {
  std::string out;
  AppendHead(out, a.status == 0 ? 200 : a.status, a.headers);
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  // Without chunks only the closing marks the end of the body, so the field is sent even if
  // `keep_alive` is true.
  if (!keep_alive || !chunked) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

std::string Chunk(std::string_view data) {
  // A chunk of no bytes would be "0\r\n\r\n", which ends the body.
  if (data.empty()) return {};
  // The size is in hexadecimal: 26 bytes start with "1a".
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.reserve(out.size() + data.size() + 2);
  out.append(data).append("\r\n");
  return out;
}

int Refusal(const Head& h) {
  bool method_ok =
      !h.method.empty() && std::all_of(h.method.begin(), h.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!method_ok) return 400;
  if (h.version >= 11 && !h.host) return 400;
  // The body must have exactly one end: a coding without a final chunked gives none, and one
  // beside a Content-Length gives two.
  if (h.transfer_encoding && (!h.chunked || h.content_length)) return 400;
  return 0;
}

std::optional<std::string> OriginForm(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto u = boost::urls::parse_absolute_uri(target);
  // Drops the other forms: "*" does not parse, and "host:443" parses as a scheme and a path
  // without an authority.
  if (!u || !u->has_authority()) return std::nullopt;
  auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  std::string out(u->encoded_path());
  if (out.empty()) out = "/";
  if (!out.starts_with('/')) return std::nullopt;
  if (u->has_query()) out.append("?").append(u->encoded_query());
  return out;
}

namespace {

// True when one of the comma-separated tokens of the field's values is `token` (in any case).
bool HasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  // Whole items are compared, after trimming: "keep-alive, Upgrade" is split into "keep-alive" and
  // "Upgrade", and the second matches "upgrade", while "upgrades" would not. `token` has to be in
  // lower case.
  for (const auto& value : headers.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.size() == token.size() && std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        return true;
      }
      // The last item has no comma after it, and the empty rest ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool AsksWebSocket(const http::Headers& headers) {
  return HasToken(headers, "Connection", "upgrade") && HasToken(headers, "Upgrade", "websocket");
}

}  // namespace kova::api::server
