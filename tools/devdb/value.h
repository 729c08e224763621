#pragma once
// An in-memory BSON value tree: documents keep their field order, arrays are documents with
// empty keys. Conversion to and from libbson, the BSON comparison order and index keys.
#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::tools::devdb {

enum class Type : std::uint8_t {
  Double = 0x01,
  String = 0x02,
  Document = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Bool = 0x08,
  Date = 0x09,
  Null = 0x0A,
  Regex = 0x0B,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal = 0x13,
  MinKey = 0xFF,
  MaxKey = 0x7F,
};

struct Field;

struct Value {
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;  // int32, int64, date (ms), timestamp (seconds << 32 | increment)
  double d = 0;
  std::string s;     // string, binary bytes, object id, regex pattern, decimal bytes
  std::string opts;  // regex options
  std::uint8_t subtype = 0;
  std::vector<Field> doc;  // document fields or array elements

  static Value Null();
  static Value Str(std::string v);
  static Value Int32(std::int32_t v);
  static Value Int64(std::int64_t v);
  static Value Double(double v);
  static Value Bool(bool v);
  static Value Date(std::int64_t ms);
  static Value Timestamp(std::uint32_t seconds, std::uint32_t inc);
  static Value Binary(std::string bytes, std::uint8_t subtype = 0);
  static Value NewObjectId();
  static Value Document();
  static Value Array();

  bool IsDoc() const { return type == Type::Document; }
  bool IsArray() const { return type == Type::Array; }
  bool IsNumber() const;
  bool IsNullish() const { return type == Type::Null || type == Type::Undefined; }
  double Number() const;
  std::optional<std::int64_t> Integer() const;  // a whole number of any numeric type
  bool Truthy() const;

  // Document access.
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  Value& Set(std::string_view key, Value v);  // replaces in place or appends
  bool Erase(std::string_view key);
  Value& Push(Value v);  // arrays
  const std::string& FirstKey() const;
};

struct Field {
  std::string key;
  Value value;
};

// Defined once Field is complete: a Value holds a vector of them.
inline Value Value::Null() { return {}; }

Value FromBson(const bson_t* doc);
// Nesting limits of MongoDB: of a command as received, and of a stored document.
constexpr std::size_t kMaxCommandDepth = 200;
constexpr std::size_t kMaxStoredDepth = 100;
// True when no document or array of `doc` lies deeper than `limit` levels (the document itself
// is level 1); walked without recursion, so any input is safe.
bool WithinDepth(const bson_t* doc, std::size_t limit);
// The nesting depth of a document or array value (1 for a flat one).
std::size_t Depth(const Value& v);
// A validated document, refused (ok false) when malformed or nested past kMaxCommandDepth.
Value FromBsonData(const std::uint8_t* data, std::size_t len, bool* ok);
// Appends a document value to `out` (initialised by the caller).
void AppendDoc(bson_t* out, const Value& doc);
std::string ToBytes(const Value& doc);

// Canonical type order of the BSON comparison.
int TypeRank(Type t);
// BSON comparison: <0, 0, >0. Numbers compare by value across int32, int64, double.
int Compare(const Value& a, const Value& b);
inline bool Equal(const Value& a, const Value& b) { return Compare(a, b) == 0; }
// A byte string equal for values that compare equal, used as a hash key.
std::string KeyOf(const Value& v);
// A short shell-like text for messages: { _id: "x" }.
std::string Show(const Value& v);
const char* TypeName(Type t);

}  // namespace kova::tools::devdb
