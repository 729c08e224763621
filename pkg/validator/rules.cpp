/*
 * Decides whether one value passes one named rule. StandardRules maps each name to a function of
 * the value and the parameter text, and the small adapters TextRule, NumberOrText and Comparison
 * bring the plain text tests and Compare into that shape. Compare picks the parser by the kind of
 * the value, so the same parameter may be read as signed, unsigned, floating or boolean. A
 * parameter that does not parse makes the comparison fail instead of raising an error, and no
 * state is kept between calls.
 */
#include "pkg/validator/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace kova::validator {
namespace text {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A byte of a non-ASCII UTF-8 character. The cast matters because plain char may be signed, and
// such bytes would then compare as negative.
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Empty input fails here, although std::all_of alone would accept it; the digit, hex and
// alphanumeric tests rely on that.
bool AllOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t SequenceLength(std::string_view s) {
  // Reads the first byte unchecked, so callers must pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0xF5 up would exceed U+10FFFF,
  // so both get 0, as do stray continuation bytes.
  std::size_t n = b0 < 0x80                  ? 1
                  : b0 >= 0xC2 && b0 <= 0xDF ? 2
                  : b0 >= 0xE0 && b0 <= 0xEF ? 3
                  : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                             : 0;
  if (n <= 1 || s.size() < n) return n == 1 ? 1 : 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  // The second byte has a narrower range after four lead bytes: 0xE0 and 0xF0 exclude overlong
  // forms, 0xED excludes surrogates and 0xF4 excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

bool IsAtext(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return IsAlpha(c) || IsDigit(c) || IsHigh(c) || kSpecials.find(c) != std::string_view::npos;
}

// Dot-separated non-empty parts, each passing `part`.
bool DotParts(std::string_view s, const std::function<bool(std::string_view)>& part) {
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    // On the last part `dot` is npos and the huge count is cut by substr to the rest of the text.
    // A trailing dot yields an empty last part, which goes to `part` like the others.
    if (!part(s.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A quoted local part such as "jane doe" with its quotes. Inside, a bare quote or a control
// character other than tab is refused.
bool IsQuotedLocal(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      // Skips the escaped character, which must lie before the closing quote. In the four
      // characters "a\" the backslash would escape the closing quote itself, so the text fails.
      if (++i + 1 >= s.size()) return false;
    } else if (c == '"' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
      return false;
    }
  }
  return true;
}

bool IsLabel(std::string_view s) {
  const auto ok = [](char c) { return IsAlpha(c) || IsDigit(c) || IsHigh(c) || c == '-'; };
  return !s.empty() && s.front() != '-' && s.back() != '-' && std::all_of(s.begin(), s.end(), ok);
}

// Needs at least two labels, so localhost fails. One final dot is dropped first, and the last
// label must begin and end with a letter: example.c0m1 fails on its closing digit.
bool IsDomain(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const auto last_dot = s.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const auto tld = s.substr(last_dot + 1);
  const auto letter = [](char c) { return IsAlpha(c) || IsHigh(c); };
  const bool tld_ok = !tld.empty() && letter(tld.front()) && letter(tld.back());
  return tld_ok && DotParts(s, IsLabel);
}

// Reads an unsigned whole number and takes the base from its prefix: 0x10 gives 16, 0b11 gives 3,
// 010 gives 8. A single 0 stays decimal.
std::optional<std::uint64_t> Magnitude(std::string_view s) {
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    // from_chars does not skip base prefixes itself, so they are cut here. Base 10 at this point
    // means a bare leading zero: one character goes and the rest is read as octal, so 08 fails.
    s.remove_prefix(base == 10 ? 1 : 2);
    if (base == 10) base = 8;
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Checking `end` refuses trailing characters, which from_chars would otherwise leave unread
  // without an error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits off the sign, reads the magnitude as unsigned and then checks it against the signed
// range. With `prefixes` false, leading zeros have no meaning, so 010 is 10 and not 8.
std::optional<std::int64_t> Signed(std::string_view s, bool prefixes) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::optional<std::uint64_t> m;
  if (prefixes) {
    m = Magnitude(s);
  } else if (AllOf(s, IsDigit)) {
    std::uint64_t v = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) m = v;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
  // only after a minus sign.
  if (!m || *m > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value is returned directly because its magnitude does not fit in int64_t and could
  // not be negated from there.
  if (negative) return *m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
  return static_cast<std::int64_t>(*m);
}

}  // namespace

std::size_t CharCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const auto n = SequenceLength(s);
    // A malformed byte moves the view on by one, so the loop always ends.
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

bool IsEmail(std::string_view s) {
  // Splits at the last @, since a quoted local part may contain others.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto local = s.substr(0, at);
  const bool local_ok = IsQuotedLocal(local) || DotParts(local, [](std::string_view p) { return AllOf(p, IsAtext); });
  return local_ok && IsDomain(s.substr(at + 1));
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  const bool ok = DotParts(s, [&parts](std::string_view p) {
    ++parts;
    // The length limit comes first and also keeps stoi within range.
    if (p.size() > 3 || !AllOf(p, IsDigit) || (p.size() > 1 && p[0] == '0')) return false;
    return std::stoi(std::string(p)) <= 255;
  });
  return ok && parts == 4;
}

bool IsIP(std::string_view s) {
  if (IsIPv4(s)) return true;
  // Refuses a zone suffix, as in fe80::1%eth0, before inet_pton is asked.
  if (s.find('%') != std::string_view::npos) return false;
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool IsNumeric(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return AllOf(s, IsDigit);
  return AllOf(s.substr(0, dot), IsDigit) && AllOf(s.substr(dot + 1), IsDigit);
}

bool IsNumber(std::string_view s) { return AllOf(s, IsDigit); }

bool IsHexadecimal(std::string_view s) {
  // Requires something after the prefix; a lone 0x keeps its x and then fails as a non-hex
  // character.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return AllOf(s, IsHex);
}

bool IsBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  const auto is_b64 = [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/'; };
  // Counts the closing equals signs: aGVsbG8= has 8 characters, the last other one at index 6, so
  // the padding is 1. For a text of equals signs alone, npos wraps round and gives the full
  // length, which is above 2.
  const auto pad = s.size() - s.find_last_not_of('=') - 1;
  if (pad > 2) return false;
  const auto body = s.substr(0, s.size() - pad);
  return std::all_of(body.begin(), body.end(), is_b64);
}

bool IsAlphanum(std::string_view s) {
  return AllOf(s, [](char c) { return IsAlpha(c) || IsDigit(c); });
}

std::optional<std::int64_t> ParseInt(std::string_view s) { return Signed(s, true); }

std::optional<std::uint64_t> ParseUint(std::string_view s) { return Magnitude(s); }

std::optional<std::int64_t> ParseDecimal(std::string_view s) { return Signed(s, false); }

}  // namespace text

namespace {

enum class Op { kLt, kLe, kGt, kGe, kEq, kNe };

template <class T>
bool Holds(T a, T b, Op op) {
  switch (op) {
    case Op::kLt: return a < b;
    case Op::kLe: return a <= b;
    case Op::kGt: return a > b;
    case Op::kGe: return a >= b;
    case Op::kEq: return a == b;
    case Op::kNe: return a != b;
  }
  return false;
}

std::optional<double> ParseFloat(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A length (texts in characters, lists in members) or a number against the parameter.
// `equal_text` compares a text itself with the parameter instead of its length.
bool Compare(const Value& v, std::string_view param, Op op, bool equal_text = false) {
  using K = Value::Kind;
  const auto length = [&](std::size_t n) {
    // The length is compared as signed, so a negative parameter such as gt=-1 works as expected.
    const auto p = text::ParseInt(param);
    return p && Holds<std::int64_t>(static_cast<std::int64_t>(n), *p, op);
  };
  switch (v.kind()) {
    case K::kText:
      if (equal_text) return Holds(v.text(), param, op);
      return length(text::CharCount(v.text()));
    case K::kList: return length(v.items().size());
    case K::kInt: {
      const auto p = text::ParseInt(param);
      return p && Holds(v.int_value(), *p, op);
    }
    case K::kUint: {
      const auto p = text::ParseUint(param);
      return p && Holds(v.uint_value(), *p, op);
    }
    case K::kFloat: {
      const auto p = ParseFloat(param);
      return p && Holds(v.float_value(), *p, op);
    }
    case K::kBool: {
      const auto p = ParseBool(param);
      // Booleans have no order here: min=1 fails for true even though 1 reads as true.
      return p && (op == Op::kEq || op == Op::kNe) && Holds(v.bool_value(), *p, op);
    }
    // Other kinds, absent values among them, fail every operator, ne included.
    default: return false;
  }
}

// Words separated by spaces; a word in single quotes may hold spaces.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = s.find_first_of(" \t", i);
    if (s[i] == '\'') {
      // A quote without a partner is not special: the word then runs to the next blank and keeps
      // the quote.
      const auto close = s.find('\'', i + 1);
      if (close != std::string_view::npos) {
        out.push_back(s.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

bool OneOf(const Value& v, std::string_view param) {
  // Backs `shown` for numbers, so it has to live until the search is done.
  std::string own;
  std::string_view shown;
  switch (v.kind()) {
    case Value::Kind::kText: shown = v.text(); break;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      own = v.Show();
      shown = own;
      break;
    default: return false;
  }
  const auto words = Words(param);
  return std::find(words.begin(), words.end(), shown) != words.end();
}

// Values that are not texts fail, whatever the test.
FieldRule TextRule(bool (*test)(std::string_view)) {
  return [test](const Value& v, std::string_view) { return v.kind() == Value::Kind::kText && test(v.text()); };
}

// Numbers pass; texts pass the test.
FieldRule NumberOrText(bool (*test)(std::string_view)) {
  return [test](const Value& v, std::string_view) {
    using K = Value::Kind;
    const auto k = v.kind();
    return k == K::kInt || k == K::kUint || k == K::kFloat || (k == K::kText && test(v.text()));
  };
}

FieldRule Comparison(Op op, bool equal_text = false) {
  return [op, equal_text](const Value& v, std::string_view p) { return Compare(v, p, op, equal_text); };
}

}  // namespace

// For texts, len compares the character count while eq and ne compare the text itself: "abc"
// passes len=3 but not eq=3. Lists and numbers get the same answer from len and eq.
RuleTable StandardRules() {
  return {
      {"required", [](const Value& v, std::string_view) { return v.HasValue(); }},
      {"min", Comparison(Op::kGe)},
      {"max", Comparison(Op::kLe)},
      {"len", Comparison(Op::kEq)},
      {"eq", Comparison(Op::kEq, true)},
      {"ne", Comparison(Op::kNe, true)},
      {"gt", Comparison(Op::kGt)},
      {"gte", Comparison(Op::kGe)},
      {"lt", Comparison(Op::kLt)},
      {"lte", Comparison(Op::kLe)},
      {"oneof", OneOf},
      {"email", TextRule(text::IsEmail)},
      {"ipv4", TextRule(text::IsIPv4)},
      {"ip", TextRule(text::IsIP)},
      {"numeric", NumberOrText(text::IsNumeric)},
      {"number", NumberOrText(text::IsNumber)},
      {"hexadecimal", TextRule(text::IsHexadecimal)},
      {"base64", TextRule(text::IsBase64)},
      {"alphanum", TextRule(text::IsAlphanum)},
  };
}

}  // namespace kova::validator
