/*
 * Turns a declared record into a tree of views that rules can be checked against. `View` walks the
 * fields in turn and `ToValue` picks a form for each at compile time. The two call each other for
 * nested records, while optionals and list items go through `ToValue` again.
 */
#pragma once
// Views of declared records for the validator: every field with its declared name, its rule
// text and its value; nested records, optional records and list members become views too.
#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/shared/record/record.h"
#include "pkg/validator/value.h"

namespace kova::validator {

namespace rec = shared::record;

// "UpdateNetworkConfigRequest" of "kova::api::models::UpdateNetworkConfigRequest".
template <class T>
constexpr std::string_view RecordName() {
  const std::string_view full = rec::TypeName<T>();
  // The search stops at the first `<`, so colons inside template arguments don't count:
  // `a::Box<b::Item>` gives `Box<b::Item>`.
  const auto colon = full.substr(0, full.find('<')).rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

// Declared ahead because `ToValue` calls it before its definition.
template <rec::Record R>
std::shared_ptr<const RecordView> View(const R& record);

template <class T>
Value ToValue(const T& v) {
  if constexpr (rec::IsOptional<T>) {
    // A set optional is marked as given even when it holds an empty or zero value, which keeps it
    // apart from one that was never set.
    return v ? ToValue(*v).Given() : Value::Absent();
  } else if constexpr (rec::IsText<T>) {
    return Value::Text(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integer branches, since `bool` is an unsigned integral type and would
    // otherwise become a `Uint`.
    return Value::Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    // An enum is checked by its number, so rules on it name numbers, not enumerators.
    return ToValue(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Float(v);
  } else if constexpr (rec::IsList<T>) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ToValue(item));
    return Value::List(std::move(items), v.empty());  // a list never set and an empty one are alike
  } else if constexpr (rec::Record<T>) {
    return Value::Record(View(v));
  } else if constexpr (rec::IsTime<T>) {
    // The text of a zero time is not empty, so the zero state is passed beside it.
    return Value::Other(rec::FormatTime(v), v == rec::Time{});
  } else if constexpr (rec::IsMap<T>) {
    // Just the entry count reaches the view, not the keys or values.
    return Value::Other(fmt::format("map[{} entries]", v.size()), v.empty());
  } else if constexpr (rec::IsBytes<T>) {
    return Value::Other(fmt::format("[{} bytes]", v.size()), v.empty());
  } else if constexpr (rec::IsAny<T>) {
    return Value::Other("{any}", v.IsNull());
  } else {
    // Whatever type is left must have a `data` member with `empty()`, or this does not compile.
    return Value::Other("{document}", v.data.empty());
  }
}

template <rec::Record R>
std::shared_ptr<const RecordView> View(const R& record) {
  auto view = std::make_shared<RecordView>();
  view->type = RecordName<R>();
  rec::Visit(record, [&](const rec::FieldInfo& info, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    std::string_view name = info.name;
    if constexpr (rec::Record<T>) {
      // An embedded record goes by its type's name instead of its member's, so `Paging` of type
      // `PaginationRequest` appears in paths as `PaginationRequest`.
      if (info.Has(rec::kEmbedded)) name = RecordName<T>();
    }
    view->fields.push_back({name, info.rule_text, ToValue(value)});
  });
  return view;
}

}  // namespace kova::validator
