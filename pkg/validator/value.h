#pragma once
// What the validator sees of a field value and of a record. Values are views: texts point into
// the record (or the caller's text), which must outlive the check.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova::validator {

struct RecordView;

class Value {
 public:
  enum class Kind { kAbsent, kText, kInt, kUint, kFloat, kBool, kList, kRecord, kOther };

  Value() = default;
  // An optional value that was not given.
  static Value Absent();
  static Value Text(std::string_view text);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  static Value Float(double v);
  static Value Bool(bool v);
  // A list; `null` marks a list that was never set.
  static Value List(std::vector<Value> items, bool null = false);
  static Value Record(std::shared_ptr<const RecordView> record);
  // Any other value (a time, a map): only its presence is tested; `shown` is its printed form.
  static Value Other(std::string shown, bool empty);
  // The same value marked as a given optional value.
  Value Given() &&;

  Kind kind() const { return kind_; }
  bool optional() const { return optional_; }
  std::string_view text() const { return text_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  bool null() const { return null_; }
  const std::vector<Value>& items() const { return items_; }
  const std::shared_ptr<const RecordView>& record() const { return record_; }

  // False for an optional value not given, a list never set and a plain field holding its
  // empty value (empty text, zero, false); true for every given optional value.
  bool HasValue() const;
  // The value printed for people: texts as they are, numbers in decimal, lists in brackets.
  std::string Show() const;

 private:
  Kind kind_ = Kind::kAbsent;
  bool optional_ = false;
  bool null_ = false;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string_view text_;
  std::string shown_;
  std::vector<Value> items_;
  std::shared_ptr<const RecordView> record_;
};

// One field of a record: its declared name, its rule text and its value.
struct FieldView {
  std::string_view name;
  std::string_view rule;
  Value value;
};

// A record: its type name and its fields in declaration order. An embedded record is a field
// named after its type whose value is that record.
struct RecordView {
  std::string_view type;
  std::vector<FieldView> fields;

  // The value of the field with this declared name; an absent value when there is none.
  const Value& Field(std::string_view name) const;
};

}  // namespace kova::validator
