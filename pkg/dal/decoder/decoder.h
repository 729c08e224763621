#pragma once
// Typed records from loosely typed stored values.
#include "pkg/dal/queries/doc.h"

namespace kova::dal::decoder {

namespace detail {
template <class T>
struct Holder {
  T v;
  static constexpr auto fields = shared::record::Fields(shared::record::F<&Holder::v>("v"));
};

template <class S>
bool IsAbsent(const S& src) {
  if constexpr (std::is_null_pointer_v<S>) {
    return true;
  } else if constexpr (queries::detail::IsPointer<S> || shared::record::IsOptional<S>) {
    return !src;
  } else if constexpr (shared::record::IsAny<S>) {
    return src.IsNull();
  } else if constexpr (std::is_same_v<S, shared::record::BsonDoc>) {
    return src.data.empty();
  } else {
    return false;
  }
}
}  // namespace detail

// Writes `src` in the stored document form and reads it back into `dst`: a list stays a list,
// a document a document. An absent source leaves `dst` unchanged. Codec errors are returned.
template <class S, class T>
errors::error Decode(const S& src, T& dst) {
  if (detail::IsAbsent(src)) return nullptr;
  queries::Doc doc;
  if (auto err = shared::record::AppendBson(doc.get(), "v", src)) return err;
  detail::Holder<T> holder{std::move(dst)};
  auto err = shared::record::FromBson(doc.get(), holder);
  dst = std::move(holder.v);
  return err;
}

}  // namespace kova::dal::decoder
