/*
 * Converts between typed values and their two stored forms, JSON text and BSON documents. On a
 * read, ParseJson or BsonRoot builds a root Node and hands it to a callback; ForEach then yields
 * child Nodes, and the To functions convert single values, reporting failures to a shared Ctx that
 * keeps the first error. On a write, JsonWriter appends text and BsonWriter appends libbson
 * elements, and each likewise keeps its first error. Nodes only view the parsed input and must not
 * outlive it. A process-wide list holds the registered records.
 */
#include <bson/bson.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstring>

#include "pkg/shared/record/record.h"

namespace kova::shared::record {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using detail::Ctx;
using detail::Kind;
using detail::Node;

// The zero time as milliseconds since 1970 (0001-01-01T00:00:00Z).
constexpr std::int64_t kZeroTimeMillis = -62135596800000;
constexpr std::int64_t kZeroTimeSeconds = kZeroTimeMillis / 1000;
constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// v must lie in 0 to 99; 7 gives 07.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Appends s as a JSON string: standard escapes, "<", ">", "&", U+2028 and U+2029 as \u
// sequences, invalid UTF-8 as U+FFFD.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  auto flush = [&](std::size_t i) { out.append(s.data() + run, i - run); };
  auto code = [&](const char* esc) { out.append(esc); };
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Multi-byte UTF-8 is copied when valid; a bad byte becomes U+FFFD.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool valid = len != 0 && c < 0xF5 && i + len <= s.size();
      // The lead byte gives its low bits and each continuation byte adds six: E2 80 A8 becomes 2,
      // then 0x80, then 0x2028.
      std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (std::size_t k = 1; valid && k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        valid = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Rejects overlong forms, surrogates and values above 0x10FFFF. Overlong two-byte forms are
      // already out, since lead bytes C0 and C1 get length 0.
      valid = valid && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
              !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
      if (valid && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      flush(i);
      code(!valid ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029");
      // A bad sequence advances by one byte only, so valid text right after a stray lead byte is
      // still copied.
      run = i += valid ? len : 1;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': code("\\\""); break;
      case '\\': code("\\\\"); break;
      case '\n': code("\\n"); break;
      case '\r': code("\\r"); break;
      case '\t': code("\\t"); break;
      case '\b': code("\\b"); break;
      case '\f': code("\\f"); break;
      default:
        code("\\u00");
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    run = ++i;
  }
  flush(s.size());
  out += '"';
}

// Packs three bytes into 24 bits and emits four 6-bit digits, highest first: 4D 61 6E gives 19,
// 22, 5, 46, or TWFu. A tail of one or two bytes is filled with zero bits and padded to four
// characters, so 4D alone gives TQ==.
void AppendBase64(std::string& out, const std::uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = d[i] << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
}

void AppendTime(std::string& out, Time t) {
  if (t == Time{}) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // Flooring gives a time before 1970 the day it falls in, so the time of day is not negative.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> hms(t - day);
  int y = static_cast<int>(ymd.year());
  AppendTwo(out, y / 100);
  AppendTwo(out, y % 100);
  out += '-';
  AppendTwo(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out += '-';
  AppendTwo(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += 'T';
  AppendTwo(out, static_cast<int>(hms.hours().count()));
  out += ':';
  AppendTwo(out, static_cast<int>(hms.minutes().count()));
  out += ':';
  AppendTwo(out, static_cast<int>(hms.seconds().count()));
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Fills nine digits from the right, then drops trailing zeros: 120000000 ns becomes .12. The
    // trimming stops in time because frac is not zero.
    char digits[10];
    for (int k = 8; k >= 0; --k, frac /= 10) digits[k] = static_cast<char>('0' + frac % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
  }
  out += 'Z';
}

// Rounds toward the past, so half a millisecond before 1970 becomes -1, not 0.
std::int64_t ToMillis(Time t) {
  if (t == Time{}) return kZeroTimeMillis;
  return floor<milliseconds>(t.time_since_epoch()).count();
}

bool FromSeconds(std::int64_t secs, std::int64_t nanos, Time& out) {
  // Year 1 lies far outside the range allowed below, so the zero time must be matched before the
  // range check or it could not be read back.
  if (secs == kZeroTimeSeconds && nanos == 0) {
    out = Time{};
    return true;
  }
  // 9223372035, one less than the whole seconds that fit in int64 nanoseconds, which leaves room
  // for a nanos part below one second.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs < -kMax || secs > kMax) return false;
  out = Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
  return true;
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Writes the shortest digits that read back as the same double. Zero and magnitudes from 1e-6 up
// to, but not including, 1e21 are written without an exponent: 1e20 is a 1 with twenty zeros,
// while 1e21 is 1e+21.
void AppendDouble(std::string& out, double v) {
  char buf[40];
  double a = std::fabs(v);
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto end = std::to_chars(buf, buf + sizeof buf, v, fmt).ptr;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  auto e = s.find('e');
  // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
  if (e != std::string_view::npos && e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
    out.append(s.substr(0, e + 2));
    out.append(s.substr(e + 3));
    return;
  }
  out.append(s);
}

// Wraps v without copying it: handle and the string view point into v, which must outlive the
// Node.
Node JsonNode(const json::value& v) {
  Node n;
  n.handle = &v;
  switch (v.kind()) {
    case json::kind::null: break;
    case json::kind::bool_: n.kind = Kind::Bool, n.b = v.get_bool(); break;
    case json::kind::int64: n.kind = Kind::Int, n.i = v.get_int64(); break;
    case json::kind::uint64:
      // Numbers that fit int64 become Int, so Kind::Uint means a value above the int64 maximum and
      // ToInt64 can refuse it outright.
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n.kind = Kind::Int, n.i = static_cast<std::int64_t>(v.get_uint64());
      } else {
        n.kind = Kind::Uint, n.u = v.get_uint64();
      }
      break;
    case json::kind::double_: n.kind = Kind::Double, n.d = v.get_double(); break;
    case json::kind::string: n.kind = Kind::String, n.s = v.get_string(); break;
    case json::kind::array: n.kind = Kind::Array; break;
    case json::kind::object: n.kind = Kind::Object; break;
  }
  return n;
}

// Views the element's bytes in place, so the document must outlive the Node. Undefined reads as
// Null, and a type without a case becomes Other, with bson_type kept for the error text.
Node BsonNode(const bson_iter_t& it) {
  Node n;
  n.json = false;
  n.bson_type = static_cast<std::uint8_t>(bson_iter_type(&it));
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: n.kind = Kind::Double, n.d = bson_iter_double(&it); break;
    case BSON_TYPE_UTF8: {
      const char* s = bson_iter_utf8(&it, &len);
      n.kind = Kind::String, n.s = std::string_view(s, len);
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      if (bson_iter_type(&it) == BSON_TYPE_DOCUMENT) {
        bson_iter_document(&it, &len, &data);
        n.kind = Kind::Object;
      } else {
        bson_iter_array(&it, &len, &data);
        n.kind = Kind::Array;
      }
      n.s = std::string_view(reinterpret_cast<const char*>(data), len);
      break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      bson_iter_binary(&it, &sub, &len, &data);
      n.kind = Kind::Binary, n.s = std::string_view(reinterpret_cast<const char*>(data), len);
      break;
    }
    case BSON_TYPE_OID:
      n.kind = Kind::ObjectId;
      n.s = std::string_view(reinterpret_cast<const char*>(bson_iter_oid(&it)->bytes), 12);
      break;
    case BSON_TYPE_BOOL: n.kind = Kind::Bool, n.b = bson_iter_bool(&it); break;
    case BSON_TYPE_DATE_TIME: n.kind = Kind::Time, n.i = bson_iter_date_time(&it); break;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: break;
    case BSON_TYPE_INT32: n.kind = Kind::Int, n.i = bson_iter_int32(&it); break;
    case BSON_TYPE_INT64: n.kind = Kind::Int, n.i = bson_iter_int64(&it); break;
    default: n.kind = Kind::Other;
  }
  return n;
}

// Words a value for error messages: a JSON number is shown with its value, as in number 300, a
// BSON integer by its stored width.
std::string KindName(const Node& n) {
  if (n.json) {
    switch (n.kind) {
      case Kind::Bool: return "bool";
      case Kind::Int: return "number " + std::to_string(n.i);
      case Kind::Uint: return "number " + std::to_string(n.u);
      case Kind::Double: {
        std::string s = "number ";
        AppendDouble(s, n.d);
        return s;
      }
      case Kind::String: return "string";
      case Kind::Array: return "array";
      case Kind::Object: return "object";
      default: return "null";
    }
  }
  switch (n.kind) {
    case Kind::Bool: return "boolean";
    case Kind::Int: return n.bson_type == BSON_TYPE_INT32 ? "32-bit integer" : "64-bit integer";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "embedded document";
    case Kind::Time: return "UTC datetime";
    case Kind::Binary: return "binary";
    case Kind::ObjectId: return "objectID";
    default: return "BSON type " + std::to_string(n.bson_type);
  }
}

std::string Where(const Ctx& c) {
  if (!c.field) return "value";
  return "field " + std::string(c.record) + "." + std::string(c.json ? c.field->json_key : c.field->bson_key);
}

// Copies a Node and its children into an owned tree that no longer depends on the parsed input. An
// objectID becomes hex text, so writing the tree back yields a string.
Any AnyOf(const Node& n) {
  switch (n.kind) {
    case Kind::Bool: return Any(n.b);
    case Kind::Int: return Any(n.i);
    case Kind::Uint: return Any(n.u);
    case Kind::Double: return Any(n.d);
    case Kind::String: return Any(std::string(n.s));
    case Kind::Time: {
      Time t;
      // Splits milliseconds by floor division so the fraction is not negative: -1 ms gives second
      // -1 plus 999 ms. A date outside the Time range is kept as integer milliseconds instead of
      // failing.
      return FromSeconds(n.i == kZeroTimeMillis ? kZeroTimeSeconds : n.i / 1000 - (n.i % 1000 < 0),
                         n.i == kZeroTimeMillis ? 0 : ((n.i % 1000 + 1000) % 1000) * 1000000, t)
                 ? Any(t)
                 : Any(n.i);
    }
    case Kind::Binary: return Any(Bytes(n.s.begin(), n.s.end()));
    case Kind::ObjectId: return Any(HexOf(n.s));
    case Kind::Array: {
      std::vector<Any> items;
      detail::ForEach(n, [&](std::string_view, const Node& e) { items.push_back(AnyOf(e)); });
      return Any::Array(std::move(items));
    }
    case Kind::Object: {
      std::vector<Any::Member> members;
      detail::ForEach(n, [&](std::string_view k, const Node& e) { members.push_back({std::string(k), AnyOf(e)}); });
      return Any::Object(std::move(members));
    }
    default: return Any();
  }
}

}  // namespace

Any Any::Array(std::vector<Any> items) {
  Any a;
  a.kind_ = Kind::Array;
  a.items_ = std::move(items);
  return a;
}

Any Any::Object(std::vector<Member> members) {
  Any a;
  a.kind_ = Kind::Object;
  a.members_ = std::move(members);
  return a;
}

// The first of several equal keys wins. The result points into this object, and nullptr means no
// member has the key.
const Any* Any::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Kinds must match first, so Int 1 differs from Uint 1, and a String differs from Bytes with the
// same content although both use text_. Objects compare member by member, so the same members in
// another order are unequal.
bool operator==(const Any& a, const Any& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Any::Kind::Null: return true;
    case Any::Kind::Double: return a.double_ == b.double_;
    case Any::Kind::String:
    case Any::Kind::Bytes: return a.text_ == b.text_;
    case Any::Kind::Array: return a.items_ == b.items_;
    case Any::Kind::Object: return a.members_ == b.members_;
    default: return a.int_ == b.int_;
  }
}

std::string FormatTime(Time t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

// Reads a strict RFC 3339 form: capital T, then capital Z or a numeric offset. Date and time sit
// at fixed positions; the fraction and zone are scanned from position 19. Second 60 is refused.
errors::Result<Time> ParseTime(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return errors::New("parsing time \"" + std::string(s) + "\": " + std::string(why));
  };
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest valid form, and the length check must come before the
  // single-character reads that follow it.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return fail("not an RFC 3339 time");
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23 || mi > 59 || sec > 59) return fail("time of day out of range");
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    std::size_t k = ++at;
    std::int64_t scale = 100000000;
    // The first digit is worth 100000000 ns and each further one a tenth of that, so .25 gives
    // 250000000. After nine digits scale is 0, so more digits are accepted but add nothing.
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k, scale /= 10) nanos += (s[k] - '0') * scale;
    if (k == at) return fail("missing fraction digits");
    at = k;
  }
  std::int64_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!num(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !num(at + 4, 2, om) || oh > 23 || om > 59) {
      return fail("bad zone offset");
    }
    // The offset is subtracted below, because local time runs ahead of UTC when it is positive:
    // 12:00:00+02:00 gives 7200 and so 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return fail("missing zone");
  }
  if (at != s.size()) return fail("extra text");
  std::int64_t secs =
      static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec - offset;
  Time t;
  if (!FromSeconds(secs, nanos, t)) return fail("year out of range");
  return t;
}

std::string EncodeBase64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  AppendBase64(out, data, size);
  return out;
}

errors::Result<Bytes> DecodeBase64(std::string_view text) {
  // The reverse of kBase64, built once; -1 marks bytes outside the alphabet, the equals sign among
  // them.
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return errors::New("illegal base64 data: length not a multiple of 4");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the final group may be padded, and pad counts its equals signs: QQ== gives 2 and one
    // output byte, QUI= gives 1 and two bytes. An equals sign elsewhere looks up as -1 and is an
    // error.
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      auto x = table[static_cast<unsigned char>(text[i + k])];
      if (x < 0) return errors::New("illegal base64 data at input byte " + std::to_string(i + k));
      v |= static_cast<std::uint32_t>(x) << (18 - 6 * k);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

namespace detail {

// Folds ASCII letters only; other bytes must match exactly. Sizes can be compared first because
// this folding does not change the length.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ---- JSON writer ----

void JsonWriter::Double(double v) {
  Sep();
  comma_ = true;
  // JSON has no NaN or infinity. The first one becomes the error, and null is written so the text
  // stays well formed.
  if (!std::isfinite(v)) {
    if (!err_)
      err_ = errors::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    out_ += "null";
    return;
  }
  AppendDouble(out_, v);
}

void JsonWriter::String(std::string_view s) {
  Sep();
  comma_ = true;
  AppendQuoted(out_, s);
}

void JsonWriter::Time(record::Time t) {
  Sep();
  comma_ = true;
  out_ += '"';
  AppendTime(out_, t);
  out_ += '"';
}

void JsonWriter::Bytes(const std::uint8_t* data, std::size_t size) {
  Sep();
  comma_ = true;
  out_ += '"';
  AppendBase64(out_, data, size);
  out_ += '"';
}

// Writes an owned tree through either writer; both offer the same calls.
template <class Writer>
void WriteAny(Writer& w, const record::Any& v) {
  using K = record::Any::Kind;
  switch (v.kind()) {
    case K::Null: return w.Null();
    case K::Bool: return w.Bool(v.AsBool());
    case K::Int: return w.Int64(v.AsInt());
    case K::Uint: return w.Uint64(v.AsUint());
    case K::Double: return w.Double(v.AsDouble());
    case K::String: return w.String(v.AsString());
    case K::Time: return w.Time(v.AsTime());
    case K::Bytes: {
      const auto& s = v.AsString();
      return w.Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    case K::Array:
      // The lambdas write through the writer they are given, not through w, because for BSON that
      // is a separate writer bound to the nested document.
      return w.Array([&](Writer& a) {
        for (const auto& e : v.items()) a.Any(e);
      });
    case K::Object:
      return w.Object([&](Writer& o) {
        for (const auto& m : v.members()) {
          o.MapKey(m.key);
          o.Any(m.value);
        }
      });
  }
}

void JsonWriter::Any(const record::Any& v) { WriteAny(*this, v); }

void JsonWriter::Doc(const BsonDoc& doc) {
  bson_t b;
  // An empty document, or bytes libbson cannot open or print, becomes null with no error recorded.
  if (doc.data.empty() || !bson_init_static(&b, doc.data.data(), doc.data.size())) return Null();
  std::size_t len = 0;
  char* text = doc.array ? bson_array_as_json(&b, &len) : bson_as_relaxed_extended_json(&b, &len);
  if (!text) return Null();
  // The text is already JSON and goes in unescaped. It is a heap buffer, so it is released only
  // after the copy.
  Raw(std::string_view(text, len));
  bson_free(text);
}

// ---- BSON writer ----

static_assert(sizeof(bson_t) <= sizeof(BsonFrame) && alignof(bson_t) <= alignof(BsonFrame));

// In an array each call uses up an index, so a value method must call this exactly once or the
// stored indexes would skip. The view may point into index_buf_, which the next call can
// overwrite.
std::string_view BsonWriter::NextKey() {
  if (!array_) return key_;
  const char* key = nullptr;
  std::size_t len = bson_uint32_to_string(index_++, &key, index_buf_, sizeof index_buf_);
  return std::string_view(key, len);
}

void BsonWriter::Check(bool ok) {
  if (!ok && !err_)
    err_ = errors::New("bson: cannot append \"" + std::string(key_) + "\": document too large or bad key");
}

// Expands to two arguments, pointer and length, so keys need no terminating zero.
#define KOVA_KEY(k) (k).data(), static_cast<int>((k).size())

void BsonWriter::Null() {
  auto k = NextKey();
  Check(bson_append_null(doc_, KOVA_KEY(k)));
}

void BsonWriter::Bool(bool b) {
  auto k = NextKey();
  Check(bson_append_bool(doc_, KOVA_KEY(k), b));
}

void BsonWriter::Int32(std::int32_t v) {
  auto k = NextKey();
  Check(bson_append_int32(doc_, KOVA_KEY(k), v));
}

void BsonWriter::Int64(std::int64_t v) {
  auto k = NextKey();
  Check(bson_append_int64(doc_, KOVA_KEY(k), v));
}

void BsonWriter::Double(double v) {
  auto k = NextKey();
  Check(bson_append_double(doc_, KOVA_KEY(k), v));
}

void BsonWriter::String(std::string_view s) {
  auto k = NextKey();
  Check(bson_append_utf8(doc_, KOVA_KEY(k), s.data(), static_cast<int>(s.size())));
}

void BsonWriter::Time(record::Time t) {
  auto k = NextKey();
  Check(bson_append_date_time(doc_, KOVA_KEY(k), ToMillis(t)));
}

void BsonWriter::Bytes(const std::uint8_t* data, std::size_t size) {
  auto k = NextKey();
  Check(bson_append_binary(doc_, KOVA_KEY(k), BSON_SUBTYPE_BINARY, data, static_cast<std::uint32_t>(size)));
}

void BsonWriter::Any(const record::Any& v) { WriteAny(*this, v); }

void BsonWriter::Doc(const BsonDoc& doc) {
  bson_t b;
  // Null takes its own key, so this return must come before NextKey; otherwise one value in an
  // array would use up two indexes.
  if (doc.data.empty()) return Null();
  auto k = NextKey();
  // Unlike JsonWriter::Doc, this records an error when libbson cannot open the bytes.
  if (!bson_init_static(&b, doc.data.data(), doc.data.size())) return Check(false);
  Check(doc.array ? bson_append_array(doc_, KOVA_KEY(k), &b) : bson_append_document(doc_, KOVA_KEY(k), &b));
}

// Opens a child document inside frame. On failure it records the error and returns nullptr, and
// End must then not be called. Until End runs, frame must stay alive and nothing else may be
// appended to doc_.
bson_t* BsonWriter::Begin(BsonFrame* frame, bool array) {
  auto* child = reinterpret_cast<bson_t*>(frame->raw);
  auto k = NextKey();
  bool ok =
      array ? bson_append_array_begin(doc_, KOVA_KEY(k), child) : bson_append_document_begin(doc_, KOVA_KEY(k), child);
  Check(ok);
  return ok ? child : nullptr;
}

void BsonWriter::End(bson_t* child, bool array) {
  Check(array ? bson_append_array_end(doc_, child) : bson_append_document_end(doc_, child));
}

#undef KOVA_KEY

// ---- reading ----

void ForEach(const Node& n, FnRef<void(std::string_view, const Node&)> fn) {
  // A JSON node is walked through handle, a BSON node by iterating over its bytes in n.s. A scalar
  // has no children, so fn is not called.
  if (n.json) {
    const auto& v = *static_cast<const json::value*>(n.handle);
    if (n.kind == Kind::Object) {
      for (const auto& kv : v.get_object()) fn(kv.key(), JsonNode(kv.value()));
    } else if (n.kind == Kind::Array) {
      for (const auto& e : v.get_array()) fn({}, JsonNode(e));
    }
    return;
  }
  if (n.kind != Kind::Object && n.kind != Kind::Array) return;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, reinterpret_cast<const std::uint8_t*>(n.s.data()), n.s.size())) return;
  while (bson_iter_next(&it)) fn(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), BsonNode(it));
}

// JSON containers know their size, but BSON stores no count, so its elements are walked once just
// to count them. A scalar gives 0.
std::size_t Size(const Node& n) {
  if (n.json) {
    const auto& v = *static_cast<const json::value*>(n.handle);
    return n.kind == Kind::Array ? v.get_array().size() : n.kind == Kind::Object ? v.get_object().size() : 0;
  }
  std::size_t count = 0;
  ForEach(n, [&](std::string_view, const Node&) { ++count; });
  return count;
}

// Reading goes on past a bad value, so only the first failure is kept and later ones do not
// replace it. An example is json: cannot unmarshal string into field User.age of type int32.
void Ctx::Mismatch(const Node& n, std::string_view type) {
  if (err) return;
  err = errors::New(std::string(json ? "json: cannot unmarshal " : "bson: cannot decode ") + KindName(n) + " into " +
                    Where(*this) + " of type " + std::string(type));
}

void Ctx::TooMany(std::uint32_t bound) {
  if (err) return;
  err = errors::New(std::string(json ? "json: " : "bson: ") + Where(*this) + " holds more than " +
                    std::to_string(bound) + " items");
}

void Ctx::Fail(std::string_view what, const errors::error& cause) {
  if (err) return;
  err = errors::New(std::string(json ? "json: " : "bson: ") + std::string(what) + " for " + Where(*this) + ": " +
                    errors::Text(cause));
}

// A BSON double holding a whole number is accepted, so 3.0 reads as 3 while 3.5 and NaN are
// refused. A JSON double is refused even when whole.
bool ToInt64(const Node& n, std::int64_t& out) {
  if (n.kind == Kind::Int) {
    out = n.i;
    return true;
  }
  // The upper bound is strict because 2^63 is itself a double but does not fit int64, whereas
  // -2^63 does.
  if (n.kind == Kind::Double && !n.json && std::trunc(n.d) == n.d && n.d >= -9.2233720368547758e18 &&
      n.d < 9.2233720368547758e18) {
    out = static_cast<std::int64_t>(n.d);
    return true;
  }
  return false;
}

// bits lets a negative BSON integer through as its bit pattern. BsonWriter::Uint64 stores values
// as signed, so 2^64-1 is stored as -1 and can be read back only with bits set.
bool ToUint64(const Node& n, bool bits, std::uint64_t& out) {
  if (n.kind == Kind::Uint) {
    out = n.u;
    return true;
  }
  if (n.kind == Kind::Int && (n.i >= 0 || (bits && !n.json))) {
    out = static_cast<std::uint64_t>(n.i);
    return true;
  }
  if (n.kind == Kind::Double && !n.json && std::trunc(n.d) == n.d && n.d >= 0 && n.d < 1.8446744073709552e19) {
    out = static_cast<std::uint64_t>(n.d);
    return true;
  }
  return false;
}

bool ToText(const Node& n, std::string& out) {
  if (n.kind == Kind::String) {
    out.assign(n.s);
    return true;
  }
  if (n.kind == Kind::ObjectId) {
    out = HexOf(n.s);
    return true;
  }
  return false;
}

// JSON carries a time as a string and BSON as its date type; other combinations are mismatches. On
// failure out keeps its old value.
void ToTime(const Node& n, Time& out, Ctx& c) {
  if (n.json && n.kind == Kind::String) {
    auto t = ParseTime(n.s);
    if (!t) return c.Fail("bad time", t.err());
    out = *t;
    return;
  }
  if (!n.json && n.kind == Kind::Time) {
    if (n.i == kZeroTimeMillis) {
      out = Time{};
      return;
    }
    // Floors toward the past so that ms is not negative: -1500 gives secs -2 and ms 500.
    std::int64_t secs = n.i / 1000 - (n.i % 1000 < 0 ? 1 : 0);
    std::int64_t ms = n.i - secs * 1000;
    if (!FromSeconds(secs, ms * 1000000, out)) c.Fail("bad time", errors::New("date out of range"));
    return;
  }
  c.Mismatch(n, "time");
}

// JSON carries bytes as base64 text, BSON as a binary value whose subtype is ignored.
void ToBytes(const Node& n, Bytes& out, Ctx& c) {
  if (n.json && n.kind == Kind::String) {
    auto b = DecodeBase64(n.s);
    if (!b) return c.Fail("bad bytes", b.err());
    out = std::move(*b);
    return;
  }
  if (!n.json && n.kind == Kind::Binary) {
    out.assign(n.s.begin(), n.s.end());
    return;
  }
  c.Mismatch(n, "bytes");
}

void ToAny(const Node& n, Any& out, Ctx&) { out = AnyOf(n); }

void ToDoc(const Node& n, BsonDoc& out, Ctx& c) {
  if (n.kind != Kind::Object && n.kind != Kind::Array) return c.Mismatch(n, "document");
  out.array = n.kind == Kind::Array;
  if (!n.json) {
    out.data.assign(n.s.begin(), n.s.end());
    return;
  }
  // Going through text lets libbson interpret extended JSON forms such as $oid.
  std::string text = json::serialize(*static_cast<const json::value*>(n.handle));
  // Wrapping the array makes the top level a document: [1,2] becomes {"a":[1,2]}, and the bytes
  // stored under a are taken out again below.
  if (out.array) text = "{\"a\":" + text + "}";
  bson_error_t error;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
  if (!b) return c.Fail("bad document", errors::New(error.message));
  const std::uint8_t* data = bson_get_data(b);
  if (out.array) {
    bson_iter_t it;
    std::uint32_t len = 0;
    const std::uint8_t* inner = nullptr;
    if (bson_iter_init_find(&it, b, "a") && BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &len, &inner);
    out.data.assign(inner, inner + len);
  } else {
    out.data.assign(data, data + b->len);
  }
  // Both assign calls copy from memory that b owns, so b is destroyed last.
  bson_destroy(b);
}

errors::error ParseJson(std::string_view text, FnRef<void(const Node&)> fn) {
  // Small inputs are parsed inside this stack buffer; the resource turns to the heap once it is
  // full. The tree is gone when this function returns, so fn must not keep Nodes or views into
  // them.
  unsigned char buffer[4096];
  json::monotonic_resource resource(buffer, sizeof buffer);
  json::parse_options options;
  // Deeper nesting is a parse error, which also bounds the recursion of the code that walks the
  // tree.
  options.max_depth = 512;
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec, &resource, options);
  if (ec) return errors::New("json: " + ec.message());
  fn(JsonNode(root));
  return nullptr;
}

errors::error BsonRoot(const bson_t* doc, FnRef<void(const Node&)> fn) {
  if (!doc) return errors::New("bson: no document");
  Node n;
  n.json = false;
  n.kind = Kind::Object;
  n.s = std::string_view(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  fn(n);
  return nullptr;
}

namespace {
std::vector<RecordFields>& Records() {
  // Built on first use, so records can register during static initialization whatever the order of
  // the source files.
  static std::vector<RecordFields> records;
  return records;
}
}  // namespace

// Returns true in every case, so a call can initialize a namespace-scope variable. Duplicates are
// not filtered out. The list has no lock, so calls must not overlap with each other or with a
// reader.
bool Register(RecordFields record) {
  Records().push_back(std::move(record));
  return true;
}

}  // namespace detail

// This is the live list: a later Register may move its elements, so do not hold pointers into it
// across one.
const std::vector<RecordFields>& Registered() { return detail::Records(); }

}  // namespace kova::shared::record
