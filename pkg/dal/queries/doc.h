#pragma once
// Owned BSON documents and single values, handed to libmongoc as they are.
#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/errors.h"
#include "pkg/shared/record/record.h"

namespace kova::dal::queries {

// An owned bson_t. Copies are deep; a moved-from Doc is an empty document.
class Doc {
 public:
  Doc();
  ~Doc();
  Doc(const Doc& other);
  Doc& operator=(const Doc& other);
  Doc(Doc&& other) noexcept;
  Doc& operator=(Doc&& other) noexcept;

  // Takes ownership of a document made by bson_new, bson_new_from_json and the like.
  static Doc Adopt(bson_t* owned);
  static Doc Copy(const bson_t* src);
  // A document from (extended) JSON text.
  static errors::Result<Doc> FromJson(std::string_view json);
  // A document from its BSON bytes.
  static errors::Result<Doc> FromBytes(const std::uint8_t* data, std::size_t size);

  bson_t* get() { return b_; }
  const bson_t* get() const { return b_; }
  // Gives up ownership: the caller destroys the result with bson_destroy.
  bson_t* release();
  bool empty() const { return bson_empty(b_); }
  // The raw bytes, as a records-core embedded document.
  shared::record::BsonDoc Raw(bool array = false) const;

  std::string CanonicalJson() const;
  std::string RelaxedJson() const;

 private:
  explicit Doc(bson_t* owned) : b_(owned) {}
  bson_t* b_;
};

// One owned BSON value (a text, number, time, list, document, null...), made from C++ values
// through the records core's encodings. A value that could not be encoded carries the error.
class Value {
 public:
  Value();  // null
  ~Value();
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;

  // Texts, numbers, booleans, times, lists, maps, records, optionals and pointers (null when
  // absent, else what they refer to), Doc (an embedded document) and Value itself.
  template <class T>
  static Value Of(const T& v);
  // A copy of the value an iterator points at.
  static Value FromIter(const bson_iter_t* it);
  static Value Int64(std::int64_t v);
  static Value Int32(std::int32_t v);

  const bson_value_t* get() const { return &v_; }
  bool IsNull() const { return v_.value_type == BSON_TYPE_NULL; }
  const errors::error& err() const { return err_; }
  // Appends the value under a key; false when the document is full.
  bool AppendTo(bson_t* doc, std::string_view key) const;

 private:
  static Value FromDoc(const Doc& d, bool array);
  // The value under "v" of a document made by the records core.
  static Value FromWrapped(const Doc& d, errors::error err);
  bson_value_t v_;
  errors::error err_;
};

namespace detail {
template <class T>
struct IsPointerT : std::false_type {};
template <class T>
struct IsPointerT<T*> : std::true_type {};
template <class T>
struct IsPointerT<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPointerT<std::unique_ptr<T>> : std::true_type {};
template <class T>
inline constexpr bool IsPointer = IsPointerT<T>::value;
template <class T>
inline constexpr bool IsTextLike = std::is_convertible_v<const T&, std::string_view> && !shared::record::IsText<T>;
}  // namespace detail

template <class T>
Value Value::Of(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return Value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, Doc>) {
    return FromDoc(v, false);
  } else if constexpr (detail::IsTextLike<T>) {
    return Of(std::string(std::string_view(v)));
  } else if constexpr (detail::IsPointer<T>) {
    return v ? Of(*v) : Value();
  } else {
    Doc d;
    auto err = shared::record::AppendBson(d.get(), "v", v);
    return FromWrapped(d, err);
  }
}

}  // namespace kova::dal::queries
