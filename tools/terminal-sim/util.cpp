// Answers and the small parsers of the simulated terminal.
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

Response JSONAnswer(const json::value& body, int status) { return Response{status, json::serialize(body)}; }

Response Fail(int status, std::string_view message) { return JSONAnswer(json::object{{"message", message}}, status); }

Response ResultAnswer(std::int64_t result, std::string_view message) {
  return JSONAnswer(json::object{{"result", result}, {"message", message}});
}

errors::Result<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 1024;  // tests send a terminal's deeply nested mistakes through it
  // The error code overload turns bad input into a returned error instead of an exception.
  auto value = json::parse(body, ec, {}, options);
  if (ec) return errors::New("body is not JSON: " + ec.message());
  if (!value.is_object()) return errors::New("body is not a JSON object");
  return std::move(value.as_object());
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative values, which bytes above 127 become where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches in one pass, remembering only the last star and the text position it has swallowed up
// to. With a*bc and abbc, the star first takes nothing, b matches, c fails against the second b,
// so the star takes one character and bc then matches.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Gives the last star one more character and retries what follows it; earlier stars never
      // need to be revisited.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. 1970-01-01 becomes year 1969, day 306, and the result is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down; yoe then stays
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

// A percent sign without two hex digits after it is kept as it stands: %41 gives A, while 100%
// stays 100%.
std::string DecodeQueryValue(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The key is compared decoded, but the value is returned still encoded, for the caller to decode.
// The first match wins; a key without an equals sign gives an empty string, an absent key nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (DecodeQueryValue(pair.substr(0, eq)) == key) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseRFC3339(std::string_view text) {
  std::string s(text);
  int y, mo, d, h, mi, sec, used = 0;
  // The count of 19 characters rejects shortened fields, such as a one-digit month, which the six
  // conversions alone would let through.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19) {
    return std::nullopt;
  }
  // Second 60 is let in for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is subtracted at the end: 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0. Fractions
    // of a second are checked for digits and then dropped.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec -
         offset;
}

std::string FormatRFC3339(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division leaves a negative remainder before 1970. For -1, rest becomes 86399 and days -1,
  // which prints as 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days (inverse of DaysFromCivil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365; the last term keeps the 400-year cycle's final
  // day, 146096, in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March here, so 10 and 11 are January and February, and the next line moves them
  // into the following year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest % 3600 / 60, rest % 60);
}

namespace {
// A quoted string's text up to its closing quote, with backslash escapes undone.
std::string Unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size() && quoted[i] != '"'; ++i) {
    // Skipping the backslash takes the next character literally, so an escaped quote does not end
    // the text.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

// The value of `key=` in a header such as Content-Disposition, quotes removed.
std::string HeaderParam(std::string_view header, std::string_view key) {
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    // Keeps a search for name from stopping inside filename: the match must start the header or
    // follow a space or semicolon.
    bool boundary = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    at += key.size();
    if (!boundary || at >= header.size() || header[at] != '=') continue;
    auto value = header.substr(at + 1);
    if (!value.empty() && value.front() == '"') return Unquote(value.substr(1));
    return std::string(value.substr(0, value.find(';')));
  }
  return "";
}
}  // namespace

errors::Result<std::vector<Part>> ParseMultipart(std::string_view contentType, std::string_view body) {
  if (Lower(contentType).rfind("multipart/form-data", 0) != 0) return errors::New("not a multipart/form-data body");
  // Read from the header as sent, not from the lowered copy, because boundaries are
  // case-sensitive.
  auto boundary = HeaderParam(contentType, "boundary");
  if (boundary.empty()) return errors::New("multipart body without boundary");
  const std::string delimiter = "--" + boundary;
  auto at = body.find(delimiter);
  if (at == std::string_view::npos) return errors::New("multipart body without its boundary");
  std::vector<Part> parts;
  at += delimiter.size();
  // At the top of each round, at stands just past a delimiter: two dashes end the body and CRLF
  // opens a part. A body cut off there has neither and is refused as malformed.
  while (body.substr(at, 2) != "--") {
    if (body.substr(at, 2) != "\r\n") return errors::New("malformed multipart boundary line");
    at += 2;
    auto headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return errors::New("multipart part without headers end");
    // The CRLF before a delimiter is part of it, so it is left out of the content, while line
    // breaks within the content are kept.
    auto next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string_view::npos) return errors::New("multipart part without closing boundary");
    Part part;
    for (auto head = body.substr(at, headEnd - at); !head.empty();) {
      auto eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      if (Lower(line.substr(0, line.find(':'))) == "content-disposition") {
        part.name = HeaderParam(line, "name");
        part.fileName = HeaderParam(line, "filename");
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    part.content = std::string(body.substr(headEnd + 4, next - headEnd - 4));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
  return parts;
}

}  // namespace kova::tools::terminalsim
