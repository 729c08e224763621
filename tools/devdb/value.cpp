/*
 * Turns BSON into a tree of Values and back, and orders, keys and prints such trees. Incoming
 * bytes pass FromBsonData, which checks nesting and structure before FromBson copies them out
 * through FromIter and FromChildren, which call each other for nested values. ToBytes goes the
 * other way through AppendChildren and AppendValue, so both directions must agree on how each type
 * is laid out in a Value. Compare and KeyOf both build on TypeRank, which makes numbers of
 * different types comparable and gives equal small integers the same key.
 */
#include "tools/devdb/value.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace kova::tools::devdb {

// Like the factories below, this sets the type and just the fields that type uses. Code reading a
// Value must therefore look at the type first: text and raw bytes are in s, while integers, dates
// and timestamps share i.
Value Value::Str(std::string v) {
  Value out;
  out.type = Type::String;
  out.s = std::move(v);
  return out;
}
Value Value::Int32(std::int32_t v) {
  Value out;
  out.type = Type::Int32;
  out.i = v;
  return out;
}
Value Value::Int64(std::int64_t v) {
  Value out;
  out.type = Type::Int64;
  out.i = v;
  return out;
}
Value Value::Double(double v) {
  Value out;
  out.type = Type::Double;
  out.d = v;
  return out;
}
Value Value::Bool(bool v) {
  Value out;
  out.type = Type::Bool;
  out.b = v;
  return out;
}
Value Value::Date(std::int64_t ms) {
  Value out;
  out.type = Type::Date;
  out.i = ms;
  return out;
}
Value Value::Timestamp(std::uint32_t seconds, std::uint32_t inc) {
  Value out;
  out.type = Type::Timestamp;
  // Seconds fill the high half and the counter the low half: (1, 2) is stored as 4294967298. From
  // 2^31 seconds on, i turns negative, which is why Compare looks at timestamps as unsigned.
  out.i = static_cast<std::int64_t>((static_cast<std::uint64_t>(seconds) << 32) | inc);
  return out;
}
Value Value::Binary(std::string bytes, std::uint8_t subtype) {
  Value out;
  out.type = Type::Binary;
  out.s = std::move(bytes);
  out.subtype = subtype;
  return out;
}
Value Value::NewObjectId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  Value out;
  out.type = Type::ObjectId;
  // The 12 raw bytes are kept, not the hex text; ShowInto and AppendValue copy exactly 12 back
  // out.
  out.s.assign(reinterpret_cast<const char*>(oid.bytes), 12);
  return out;
}
Value Value::Document() {
  Value out;
  out.type = Type::Document;
  return out;
}
Value Value::Array() {
  Value out;
  out.type = Type::Array;
  return out;
}

bool Value::IsNumber() const {
  return type == Type::Int32 || type == Type::Int64 || type == Type::Double || type == Type::Decimal;
}

// `bytes` must hold 16 bytes, the low half first, as FromIter stores them. The value goes through
// its decimal text, so digits beyond a double's precision are rounded away.
static double DecimalToDouble(const std::string& bytes) {
  bson_decimal128_t dec;
  std::memcpy(&dec.low, bytes.data(), 8);
  std::memcpy(&dec.high, bytes.data() + 8, 8);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, text);
  return std::strtod(text, nullptr);
}

// Anything that is not a number gives 0, so check IsNumber first where that matters. A large Int64
// may lose its last digits here; CompareNumbers avoids this method for integers for that reason.
double Value::Number() const {
  switch (type) {
    case Type::Int32:
    case Type::Int64: return static_cast<double>(i);
    case Type::Double: return d;
    case Type::Decimal: return DecimalToDouble(s);
    default: return 0;
  }
}

std::optional<std::int64_t> Value::Integer() const {
  if (type == Type::Int32 || type == Type::Int64) return i;
  // A whole double counts as an integer: 3.0 gives 3, while 3.5 gives nothing. The bound lies just
  // under 2^63, which keeps the cast in range and shuts out infinity; NaN already fails the floor
  // test. A Decimal gives nothing, even when whole.
  if (type == Type::Double && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  return std::nullopt;
}

bool Value::Truthy() const {
  switch (type) {
    case Type::Bool: return b;
    case Type::Null:
    case Type::Undefined: return false;
    // Zero is the one false number. Empty strings, arrays and documents are true.
    default: return IsNumber() ? Number() != 0 : true;
  }
}

// A linear search that returns the first match, or null. Array elements have empty keys, so
// Get("0") does not find the first one. The pointer goes stale once fields are added to or erased
// from this Value.
const Value* Value::Get(std::string_view key) const {
  for (const auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}
Value* Value::Get(std::string_view key) {
  for (auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}
Value& Value::Set(std::string_view key, Value v) {
  // An existing field keeps its place, so updating does not reorder a document; a new one goes to
  // the end.
  if (Value* old = Get(key)) {
    *old = std::move(v);
    return *old;
  }
  doc.push_back(Field{std::string(key), std::move(v)});
  return doc.back().value;
}
bool Value::Erase(std::string_view key) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->key == key) {
      // erase invalidates the iterator, so the search ends here and a second field of the same
      // name would remain.
      doc.erase(it);
      return true;
    }
  }
  return false;
}
Value& Value::Push(Value v) {
  // Elements carry no key; their position is their index, and AppendChildren writes the number out
  // when the array is encoded.
  doc.push_back(Field{std::string(), std::move(v)});
  return doc.back().value;
}
const std::string& Value::FirstKey() const {
  // Static, so that a reference can be returned for an empty document. Callers may read [0] of the
  // result, which is '\0' for an empty string.
  static const std::string empty;
  return doc.empty() ? empty : doc.front().key;
}

// ---- libbson conversion ----

static Value FromIter(bson_iter_t* it);

// Keeps the children in their stored order, which is what numbers the elements of an array once
// their keys are dropped. If the iterator cannot enter the value, the result is an empty
// container.
static Value FromChildren(bson_iter_t* it, Type type) {
  Value out;
  out.type = type;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return out;
  while (bson_iter_next(&child)) {
    out.doc.push_back(
        Field{type == Type::Array ? std::string() : std::string(bson_iter_key(&child)), FromIter(&child)});
  }
  return out;
}

static Value FromIter(bson_iter_t* it) {
  Value v;
  // The cast relies on Type having the same numbers as libbson's type codes.
  v.type = static_cast<Type>(bson_iter_type(it));
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: v.d = bson_iter_double(it); break;
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // Copied by length, so a string with zero bytes inside survives whole.
      v.s.assign(s, len);
      break;
    }
    case BSON_TYPE_DOCUMENT: return FromChildren(it, Type::Document);
    case BSON_TYPE_ARRAY: return FromChildren(it, Type::Array);
    case BSON_TYPE_BINARY: {
      bson_subtype_t st;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(it, &st, &len, &data);
      v.subtype = static_cast<std::uint8_t>(st);
      v.s.assign(reinterpret_cast<const char*>(data), len);
      break;
    }
    case BSON_TYPE_OID: v.s.assign(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12); break;
    case BSON_TYPE_BOOL: v.b = bson_iter_bool(it); break;
    case BSON_TYPE_DATE_TIME: v.i = bson_iter_date_time(it); break;
    case BSON_TYPE_REGEX: {
      const char* opts = nullptr;
      v.s = bson_iter_regex(it, &opts);
      v.opts = opts ? opts : "";
      break;
    }
    case BSON_TYPE_INT32: v.i = bson_iter_int32(it); break;
    case BSON_TYPE_INT64: v.i = bson_iter_int64(it); break;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, inc = 0;
      bson_iter_timestamp(it, &t, &inc);
      return Value::Timestamp(t, inc);
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      // Low half first, then high. DecimalToDouble and AppendValue read the same layout, so the
      // three have to change together.
      v.s.resize(16);
      std::memcpy(v.s.data(), &dec.low, 8);
      std::memcpy(v.s.data() + 8, &dec.high, 8);
      break;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    // For these the type alone is the value.
    case BSON_TYPE_MAXKEY: break;
    default: v.type = Type::Null; break;  // deprecated types are read as null
  }
  return v;
}

Value FromBson(const bson_t* doc) {
  Value out = Value::Document();
  bson_iter_t it;
  // A failed start looks the same as an empty document, so a caller that must tell them apart
  // needs FromBsonData.
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) out.doc.push_back(Field{bson_iter_key(&it), FromIter(&it)});
  return out;
}

// Checks the nesting with an array of open iterators instead of recursion, so deep input cannot
// exhaust the stack. The top document is level 1: {a: {b: 1}} passes a limit of 2 and fails a
// limit of 1.
bool WithinDepth(const bson_t* doc, std::size_t limit) {
  // libbson's iterators want an alignment that a plain container of them does not give.
  struct Level {
    bson_iter_t it;
  };
  Level open[kMaxCommandDepth];
  // `open` has room for kMaxCommandDepth levels, so a larger limit is cut to that.
  limit = std::min(limit, kMaxCommandDepth);
  std::size_t depth = 1;
  if (!bson_iter_init(&open[0].it, doc)) return false;
  while (depth > 0) {
    bson_iter_t& it = open[depth - 1].it;
    if (!bson_iter_next(&it)) {
      // This level is finished; the loop goes on in its parent, whose iterator still stands on the
      // field just left.
      --depth;
      continue;
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
    // Tested before entering, since open[depth] below is in bounds only while depth is under the
    // limit.
    if (depth >= limit) return false;
    if (!bson_iter_recurse(&it, &open[depth].it)) return false;
    ++depth;
  }
  return true;
}

// Counts levels as WithinDepth does: a flat or empty document is 1, {a: [{}]} is 3. It recurses,
// so its stack use grows with the nesting.
std::size_t Depth(const Value& v) {
  std::size_t deepest = 0;
  for (const auto& f : v.doc) {
    if (f.value.IsDoc() || f.value.IsArray()) deepest = std::max(deepest, Depth(f.value));
  }
  return deepest + 1;
}

// The depth is checked before the recursive conversion runs. On failure *ok is false and the
// result an empty document, so look at *ok first. `ok` must not be null. The result holds copies
// and does not depend on `data` afterwards.
Value FromBsonData(const std::uint8_t* data, std::size_t len, bool* ok) {
  bson_t b;
  *ok = bson_init_static(&b, data, len) && WithinDepth(&b, kMaxCommandDepth) &&
        bson_validate(&b, BSON_VALIDATE_NONE, nullptr);
  if (!*ok) return Value::Document();
  return FromBson(&b);
}

static void AppendValue(bson_t* out, const char* key, int klen, const Value& v);

static void AppendChildren(bson_t* out, const Value& v) {
  if (v.type == Type::Array) {
    char buf[16];
    for (std::size_t n = 0; n < v.doc.size(); ++n) {
      const char* key = nullptr;
      // Array keys are made afresh as "0", "1" and so on. libbson may point key at a constant of
      // its own instead of buf, so key is what must be passed on.
      std::size_t klen = bson_uint32_to_string(static_cast<std::uint32_t>(n), &key, buf, sizeof buf);
      AppendValue(out, key, static_cast<int>(klen), v.doc[n].value);
    }
    return;
  }
  for (const auto& f : v.doc) AppendValue(out, f.key.c_str(), static_cast<int>(f.key.size()), f.value);
}

static void AppendValue(bson_t* out, const char* key, int klen, const Value& v) {
  switch (v.type) {
    case Type::Double: bson_append_double(out, key, klen, v.d); break;
    case Type::String: bson_append_utf8(out, key, klen, v.s.data(), static_cast<int>(v.s.size())); break;
    case Type::Document:
    case Type::Array: {
      // The child writes into the parent's buffer, so nothing may be appended to `out` between
      // begin and end, and the end call must match the begin.
      bson_t child;
      if (v.type == Type::Array) {
        bson_append_array_begin(out, key, klen, &child);
      } else {
        bson_append_document_begin(out, key, klen, &child);
      }
      AppendChildren(&child, v);
      if (v.type == Type::Array) {
        bson_append_array_end(out, &child);
      } else {
        bson_append_document_end(out, &child);
      }
      break;
    }
    case Type::Binary:
      bson_append_binary(out, key, klen, static_cast<bson_subtype_t>(v.subtype),
                         reinterpret_cast<const std::uint8_t*>(v.s.data()), static_cast<std::uint32_t>(v.s.size()));
      break;
    case Type::Undefined: bson_append_undefined(out, key, klen); break;
    case Type::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.s.data(), 12);
      bson_append_oid(out, key, klen, &oid);
      break;
    }
    case Type::Bool: bson_append_bool(out, key, klen, v.b); break;
    case Type::Date: bson_append_date_time(out, key, klen, v.i); break;
    case Type::Null: bson_append_null(out, key, klen); break;
    case Type::Regex: bson_append_regex(out, key, klen, v.s.c_str(), v.opts.c_str()); break;
    case Type::Int32: bson_append_int32(out, key, klen, static_cast<std::int32_t>(v.i)); break;
    case Type::Timestamp: {
      // Undoes the packing of Value::Timestamp: the high half is the seconds, the low half the
      // counter.
      auto u = static_cast<std::uint64_t>(v.i);
      bson_append_timestamp(out, key, klen, static_cast<std::uint32_t>(u >> 32), static_cast<std::uint32_t>(u));
      break;
    }
    case Type::Int64: bson_append_int64(out, key, klen, v.i); break;
    case Type::Decimal: {
      bson_decimal128_t dec;
      std::memcpy(&dec.low, v.s.data(), 8);
      std::memcpy(&dec.high, v.s.data() + 8, 8);
      bson_append_decimal128(out, key, klen, &dec);
      break;
    }
    case Type::MinKey: bson_append_minkey(out, key, klen); break;
    case Type::MaxKey: bson_append_maxkey(out, key, klen); break;
  }
}

void AppendDoc(bson_t* out, const Value& doc) { AppendChildren(out, doc); }

std::string ToBytes(const Value& doc) {
  bson_t b = BSON_INITIALIZER;
  AppendDoc(&b, doc);
  // The bytes are copied before bson_destroy frees the buffer.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// ---- comparison ----

int TypeRank(Type t) {
  // The order of types when values differ in kind: any number sorts before any string, whatever
  // they hold. The numeric types share a rank so that 1 and 1.0 can be equal, and null and
  // undefined share one too. KeyInto takes its leading letter from the rank, so a change here also
  // changes the keys.
  switch (t) {
    case Type::MinKey: return 0;
    case Type::Undefined:
    case Type::Null: return 2;
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal: return 3;
    case Type::String: return 4;
    case Type::Document: return 5;
    case Type::Array: return 6;
    case Type::Binary: return 7;
    case Type::ObjectId: return 8;
    case Type::Bool: return 9;
    case Type::Date: return 10;
    case Type::Timestamp: return 11;
    case Type::Regex: return 12;
    case Type::MaxKey: return 13;
  }
  // A type outside the enum sorts between MinKey and null.
  return 1;
}

template <class T>
static int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

static int CompareNumbers(const Value& a, const Value& b) {
  bool ai = a.type == Type::Int32 || a.type == Type::Int64;
  bool bi = b.type == Type::Int32 || b.type == Type::Int64;
  // Two integers are compared exactly, with no rounding.
  if (ai && bi) return Cmp(a.i, b.i);
  // In a mixed pair the integer is widened from i rather than through Number(). Where long double
  // has a 64-bit mantissa, as in x86's extended format, 9007199254740993 stays above the double
  // 9007199254740992; as doubles the two would be equal.
  long double x = ai ? static_cast<long double>(a.i) : a.Number();
  long double y = bi ? static_cast<long double>(b.i) : b.Number();
  // NaN sorts below every other number and equals itself, which keeps the order total; a plain <
  // would make it equal to everything.
  if (std::isnan(x) || std::isnan(y)) return Cmp(!std::isnan(x), !std::isnan(y));
  return Cmp(x, y);
}

// Goes position by position: type rank first, then the key for documents, then the value. So {b:
// 1} sorts before {a: "x"}, because a number ranks below a string and the keys are not reached.
static int CompareChildren(const Value& a, const Value& b, bool keys) {
  std::size_t n = std::min(a.doc.size(), b.doc.size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto& fa = a.doc[k];
    const auto& fb = b.doc[k];
    if (int c = Cmp(TypeRank(fa.value.type), TypeRank(fb.value.type))) return c;
    if (keys) {
      if (int c = fa.key.compare(fb.key)) return c < 0 ? -1 : 1;
    }
    if (int c = Compare(fa.value, fb.value)) return c;
  }
  // With a common prefix the shorter one comes first: [1, 2] before [1, 2, 0].
  return Cmp(a.doc.size(), b.doc.size());
}

int Compare(const Value& a, const Value& b) {
  // Past this line the ranks are equal but the types may still differ, such as Int32 with Double.
  // A case below must handle every type of its rank.
  if (int c = Cmp(TypeRank(a.type), TypeRank(b.type))) return c;
  switch (a.type) {
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal: return CompareNumbers(a, b);
    case Type::String:
    case Type::ObjectId: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::Document: return CompareChildren(a, b, true);
    case Type::Array: return CompareChildren(a, b, false);
    case Type::Binary:
      // Binary goes by length, then subtype, then bytes, so a single byte sorts before any two.
      if (int c = Cmp(a.s.size(), b.s.size())) return c;
      if (int c = Cmp(a.subtype, b.subtype)) return c;
      return Cmp(a.s, b.s);
    case Type::Bool: return Cmp(a.b, b.b);
    case Type::Date: return Cmp(a.i, b.i);
    case Type::Timestamp: return Cmp(static_cast<std::uint64_t>(a.i), static_cast<std::uint64_t>(b.i));
    case Type::Regex:
      if (int c = Cmp(a.s, b.s)) return c;
      return Cmp(a.opts, b.opts);
    // Types of one rank that hold no value are equal, null and undefined among them.
    default: return 0;
  }
}

// Appends the rank as a letter and then the content. Int32 5 and Double 5.0 both become "d5",
// while the string "5" starts with 'e'.
static void KeyInto(std::string& out, const Value& v) {
  out += static_cast<char>('a' + TypeRank(v.type));
  switch (v.type) {
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal:
      if (auto n = v.Integer()) {
        out += fmt::format("{}", *n);
      } else {
        // 17 significant digits are enough to tell any two doubles apart.
        out += fmt::format("{:.17g}", v.Number());
      }
      break;
    case Type::Document:
    case Type::Array:
      for (const auto& f : v.doc) {
        out += f.key;
        // The marks close each child. Without them [[1], 2] and [[1, 2]] would both read "ggd1d2".
        out += '\x01';
        KeyInto(out, f.value);
        out += '\x02';
      }
      break;
    case Type::Bool: out += v.b ? '1' : '0'; break;
    case Type::Date:
    case Type::Timestamp: out += fmt::format("{}", v.i); break;
    // The subtype goes in first, so equal bytes of different subtypes get different keys; the
    // bytes follow below.
    case Type::Binary: out += static_cast<char>(v.subtype); [[fallthrough]];
    default:
      out += v.s;
      out += '\x03';
      out += v.opts;
  }
}

std::string KeyOf(const Value& v) {
  std::string out;
  KeyInto(out, v);
  return out;
}

// Text for messages, not for parsing: strings are not escaped. {a: 1, b: [true, "x"]} prints as {
// a: 1, b: [ true, "x" ] }.
static void ShowInto(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::String: out += '"' + v.s + '"'; break;
    case Type::Int32:
    case Type::Int64: out += fmt::format("{}", v.i); break;
    case Type::Double: out += fmt::format("{}", v.d); break;
    case Type::Bool: out += v.b ? "true" : "false"; break;
    case Type::Null: out += "null"; break;
    case Type::Date: out += fmt::format("new Date({})", v.i); break;
    case Type::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.s.data(), 12);
      // 24 hex digits and the closing zero.
      char hex[25];
      bson_oid_to_string(&oid, hex);
      out += fmt::format("ObjectId('{}')", hex);
      break;
    }
    case Type::Document:
    case Type::Array: {
      bool arr = v.type == Type::Array;
      out += arr ? "[ " : "{ ";
      for (std::size_t k = 0; k < v.doc.size(); ++k) {
        if (k) out += ", ";
        if (!arr) out += v.doc[k].key + ": ";
        ShowInto(out, v.doc[k].value);
      }
      out += arr ? " ]" : " }";
      break;
    }
    // The remaining types, such as binary, regex and decimal, show their type name instead of
    // their content.
    default: out += TypeName(v.type);
  }
}

std::string Show(const Value& v) {
  std::string out;
  ShowInto(out, v);
  return out;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::Document: return "object";
    case Type::Array: return "array";
    case Type::Binary: return "binData";
    case Type::Undefined: return "undefined";
    case Type::ObjectId: return "objectId";
    case Type::Bool: return "bool";
    case Type::Date: return "date";
    case Type::Null: return "null";
    case Type::Regex: return "regex";
    case Type::Int32: return "int";
    case Type::Timestamp: return "timestamp";
    case Type::Int64: return "long";
    case Type::Decimal: return "decimal";
    case Type::MinKey: return "minKey";
    case Type::MaxKey: return "maxKey";
  }
  return "unknown";
}

}  // namespace kova::tools::devdb
