/*
 * Builds tagged values through named factories, then decides whether a value counts as present and
 * how it prints. The factories start from the absent default and, Absent aside, set the kind and
 * the member that goes with it, leaving the rest at their defaults. HasValue and Show pick the
 * member to read by that kind, and Show calls itself for list items.
 */
#include "pkg/validator/value.h"

#include <fmt/format.h>

#include <utility>

namespace kova::validator {

Value Value::Absent() {
  Value v;
  v.optional_ = true;
  return v;
}

Value Value::Text(std::string_view text) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = text;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.uint_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.float_ = f;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::List(std::vector<Value> items, bool null) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  v.null_ = null;
  return v;
}

Value Value::Record(std::shared_ptr<const RecordView> record) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.record_ = std::move(record);
  return v;
}

Value Value::Other(std::string shown, bool empty) {
  Value v;
  v.kind_ = Kind::kOther;
  v.shown_ = std::move(shown);
  v.null_ = empty;
  return v;
}

Value Value::Given() && {
  optional_ = true;
  return std::move(*this);
}

bool Value::HasValue() const {
  // Must come before the optional_ test: Absent() sets that flag too, and would otherwise count as
  // present.
  if (kind_ == Kind::kAbsent) return false;
  if (optional_ || kind_ == Kind::kRecord) return true;
  switch (kind_) {
    case Kind::kText: return !text_.empty();
    case Kind::kInt: return int_ != 0;
    case Kind::kUint: return uint_ != 0;
    case Kind::kFloat: return float_ != 0;
    case Kind::kBool: return bool_;
    // Lists and other values go by null_ alone, so a list that was set but has no items is
    // present.
    default: return !null_;
  }
}

std::string Value::Show() const {
  switch (kind_) {
    case Kind::kAbsent: return "<nil>";
    case Kind::kText: return std::string(text_);
    case Kind::kInt: return std::to_string(int_);
    case Kind::kUint: return std::to_string(uint_);
    case Kind::kFloat: return fmt::format("{}", float_);
    case Kind::kBool: return bool_ ? "true" : "false";
    case Kind::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ' ';
        out += items_[i].Show();
      }
      return out + "]";
    }
    case Kind::kRecord: return record_ ? "{" + std::string(record_->type) + "}" : "{}";
    case Kind::kOther: return shown_;
  }
  return {};
}

const Value& RecordView::Field(std::string_view name) const {
  // Static, so the reference returned for an unknown name stays valid after the call. With
  // duplicate names the first field wins.
  static const Value absent = Value::Absent();
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return absent;
}

}  // namespace kova::validator
