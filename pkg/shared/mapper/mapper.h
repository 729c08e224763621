#pragma once
// Mapping one record onto another through its JSON form, and field-name conversion.
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/shared/record/record.h"

namespace kova::shared::mapper {

namespace detail {
errors::error MapFailure(std::string_view from, std::string_view to, const errors::error& err);
}

// Writes `src` as JSON (keys it leaves out when empty are not written) and reads that onto
// `dst`, which keeps every field whose key is absent. Fails with cause 5000; a read failure has
// the underlying text "could not map S to D: ...", the other fields being set.
template <class S, class D>
errors::error MapStructThroughJSON(const S& src, D& dst) {
  std::string text;
  if (auto err = record::AppendJson(text, src)) return errors::Wrap(err);
  if (auto err = record::FromJson(text, dst)) {
    return detail::MapFailure(record::TypeName<S>(), record::TypeName<D>(), err);
  }
  return nullptr;
}

// A field name in lower camel case: UserID -> userID, IPAddress -> ipAddress, DNS1 -> dns1.
std::string MapPascalToCamelCase(std::string_view name);

}  // namespace kova::shared::mapper
