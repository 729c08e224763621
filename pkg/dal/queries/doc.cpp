/*
 * Wraps libbson's C documents and values in C++ objects that own them. Moves and release leave a
 * fresh bson_new in the source, so the document pointer stays non-null and can go to libbson
 * unchecked. A value is encoded into a small wrapper document under the key "v", deep-copied out
 * of it, and later written into a target document by AppendTo. An encoding error travels with the
 * value, whose content is then null.
 */
#include "pkg/dal/queries/doc.h"

#include <utility>

namespace kova::dal::queries {

Doc::Doc() : b_(bson_new()) {}

Doc::~Doc() {
  if (b_) bson_destroy(b_);
}

Doc::Doc(const Doc& other) : b_(bson_copy(other.b_)) {}

Doc& Doc::operator=(const Doc& other) {
  if (this != &other) {
    // The copy is made before the swap, and the old document is then destroyed with the local.
    Doc copy(other);
    std::swap(b_, copy.b_);
  }
  return *this;
}

Doc::Doc(Doc&& other) noexcept : b_(std::exchange(other.b_, bson_new())) {}

Doc& Doc::operator=(Doc&& other) noexcept {
  std::swap(b_, other.b_);
  return *this;
}

Doc Doc::Adopt(bson_t* owned) { return Doc(owned ? owned : bson_new()); }

Doc Doc::Copy(const bson_t* src) { return Doc(src ? bson_copy(src) : bson_new()); }

errors::Result<Doc> Doc::FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!b) return errors::New(error.message);
  return Doc(b);
}

errors::Result<Doc> Doc::FromBytes(const std::uint8_t* data, std::size_t size) {
  bson_t* b = bson_new_from_data(data, size);
  if (!b) return errors::New("invalid BSON document");
  return Doc(b);
}

bson_t* Doc::release() { return std::exchange(b_, bson_new()); }

shared::record::BsonDoc Doc::Raw(bool array) const {
  const auto* data = bson_get_data(b_);
  return shared::record::BsonDoc{shared::record::Bytes(data, data + b_->len), array};
}

namespace {
// libbson allocates the text, so bson_free must release it; a null result reads as an empty
// string.
std::string Take(char* text) {
  std::string out = text ? text : "";
  bson_free(text);
  return out;
}
}  // namespace

std::string Doc::CanonicalJson() const { return Take(bson_as_canonical_extended_json(b_, nullptr)); }

std::string Doc::RelaxedJson() const { return Take(bson_as_relaxed_extended_json(b_, nullptr)); }

Value::Value() { v_.value_type = BSON_TYPE_NULL; }

Value::~Value() { bson_value_destroy(&v_); }

Value::Value(const Value& other) : err_(other.err_) { bson_value_copy(&other.v_, &v_); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    std::swap(v_, copy.v_);
    std::swap(err_, copy.err_);
  }
  return *this;
}

Value::Value(Value&& other) noexcept : v_(other.v_), err_(std::move(other.err_)) {
  // The payload pointers now belong to the new value; tagging the source null keeps its destructor
  // from freeing them too.
  other.v_.value_type = BSON_TYPE_NULL;
}

Value& Value::operator=(Value&& other) noexcept {
  std::swap(v_, other.v_);
  std::swap(err_, other.err_);
  return *this;
}

Value Value::FromIter(const bson_iter_t* it) {
  Value out;
  // bson_iter_value takes a non-const iterator because it fills a slot inside it. The result
  // points into the iterated document, hence the copy.
  bson_value_copy(bson_iter_value(const_cast<bson_iter_t*>(it)), &out.v_);
  return out;
}

Value Value::Int64(std::int64_t v) {
  Value out;
  out.v_.value_type = BSON_TYPE_INT64;
  out.v_.value.v_int64 = v;
  return out;
}

Value Value::Int32(std::int32_t v) {
  Value out;
  out.v_.value_type = BSON_TYPE_INT32;
  out.v_.value.v_int32 = v;
  return out;
}

Value Value::FromDoc(const Doc& d, bool array) {
  Doc wrap;
  if (array ? !bson_append_array(wrap.get(), "v", 1, d.get()) : !bson_append_document(wrap.get(), "v", 1, d.get())) {
    return FromWrapped(wrap, errors::New("document too large"));
  }
  return FromWrapped(wrap, nullptr);
}

Value Value::FromWrapped(const Doc& d, errors::error err) {
  Value out;
  out.err_ = std::move(err);
  bson_iter_t it;
  // With an error, or without a "v" key, the result stays the null set by the constructor.
  if (!out.err_ && bson_iter_init_find(&it, d.get(), "v")) {
    bson_value_copy(bson_iter_value(&it), &out.v_);
  }
  return out;
}

bool Value::AppendTo(bson_t* doc, std::string_view key) const {
  return bson_append_value(doc, key.data(), static_cast<int>(key.size()), &v_);
}

}  // namespace kova::dal::queries
