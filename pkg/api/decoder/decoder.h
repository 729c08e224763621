#pragma once
// The request decoder: JSON bodies into records through their JSON keys, and query strings into
// records through their query keys.
//
// Query rules: a list field takes every value given for its key, in order; any other field takes
// the last value; an optional field is set whenever its key is present; an empty value is the
// field type's empty value (empty text, zero, false, the zero time); booleans read 1, t, T,
// TRUE, true, True and 0, f, F, FALSE, false, False; numbers are decimal; times are RFC 3339.
// Fields without a query key are not read. Every value that does not convert is reported.
#include <concepts>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/shared/record/record.h"

namespace kova::api::decoder {

namespace rec = shared::record;
using Values = server::http::Values;

struct Options {
  // Query keys that match no field are skipped instead of failing the decoding.
  bool ignore_unknown_keys = false;
  // A request body is decoded only when its "Content-Type" is JSON ("application/json" or a type
  // ending in "+json"), so that a page elsewhere cannot pass one off as a form or a text.
  bool typed_json = false;
};

// True for a JSON media type, with or without parameters.
bool IsJsonType(std::string_view content_type);

namespace detail {

// Each gives an error text, empty when the text converted.
std::string Parse(std::string_view text, bool& out);
std::string Parse(std::string_view text, std::int64_t& out);
std::string Parse(std::string_view text, std::uint64_t& out);
std::string Parse(std::string_view text, double& out);
std::string Parse(std::string_view text, rec::Time& out);

// The first JSON value of a body, or the reason there is none.
errors::Result<std::string_view> FirstValue(std::string_view body);

template <class>
inline constexpr bool kNoQueryForm = false;

template <class T>
std::string Plain(std::string_view text, T& out) {
  if (text.empty()) {
    out = T{};
    return {};
  }
  if constexpr (rec::IsText<T>) {
    static_cast<std::string&>(out) = std::string(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || rec::IsTime<T>) {
    return Parse(text, out);
  } else if constexpr (std::is_enum_v<T>) {
    auto u = static_cast<std::underlying_type_t<T>>(out);
    auto err = Plain(text, u);
    if (err.empty()) out = static_cast<T>(u);
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    Wide w = 0;
    auto err = Parse(text, w);
    if (!err.empty()) return err;
    if (!std::in_range<T>(w)) return "is out of range";
    out = static_cast<T>(w);
    return {};
  } else {
    static_assert(kNoQueryForm<T>, "this field type cannot be read from a query");
  }
}

// One value onto a field; an optional field is set even by an empty value.
template <class T>
std::string Scalar(std::string_view text, T& out) {
  if constexpr (rec::IsOptional<T>) {
    typename T::value_type v{};
    auto err = Plain(text, v);
    if (err.empty()) out = std::move(v);
    return err;
  } else {
    return Plain(text, out);
  }
}

// One decoding of query values onto a record.
class QueryRun {
 public:
  explicit QueryRun(const Values& values) : values_(values) {}

  template <rec::Record R>
  void Record(R& r) {
    rec::Visit(r, [&](const rec::FieldInfo& info, auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (rec::Record<T>) {
        if (info.Has(rec::kEmbedded)) Record(value);
      } else if (!info.query_key.empty()) {
        Field(info.query_key, value);
      }
    });
  }

  // The failures joined in one error, unknown keys included unless ignored.
  errors::error Finish(bool ignore_unknown_keys) const;

 private:
  template <class T>
  void Field(std::string_view key, T& value) {
    known_.insert(key);
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return;
    const auto& given = found->second;
    if constexpr (rec::IsList<T>) {
      T items;
      for (const auto& text : given) {
        typename T::value_type item{};
        if (!Check(key, text, Scalar(text, item))) return;
        items.push_back(std::move(item));
      }
      value = std::move(items);
    } else {
      const std::string last = given.empty() ? std::string() : given.back();
      Check(key, last, Scalar(last, value));
    }
  }
  bool Check(std::string_view key, std::string_view text, const std::string& failure);

  const Values& values_;
  std::set<std::string_view> known_;
  std::vector<std::string> failures_;
};

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(Options options = {}) : options_(options) {}

  // Decodes query values onto `dst` by its query keys; failures come wrapped with code 5000.
  template <rec::Record R>
  errors::error Schema(R& dst, const Values& query) const {
    detail::QueryRun run(query);
    run.Record(dst);
    return errors::Wrap(run.Finish(options_.ignore_unknown_keys));
  }
  template <rec::Record R, std::same_as<server::http::Request> Req>
  errors::error Schema(R& dst, const Req& request) const {
    return Schema(dst, request.Query());
  }

  // Decodes the first JSON value of `body` onto `dst`: keys match without regard to case (an
  // exact match first), unknown keys are ignored, absent keys keep fields. Failures, an empty
  // body included, come wrapped with code 5000.
  template <class T>
  errors::error Struct(std::string_view body, T& dst) const {
    auto first = detail::FirstValue(body);
    if (!first) return errors::Wrap(first.err());
    return errors::Wrap(rec::FromJson(*first, dst));
  }
  // Reads the request's body (within its limit) and decodes it.
  template <class T>
  errors::error Struct(server::http::Request& request, T& dst) const {
    if (auto err = CheckType(request)) return err;
    if (auto err = request.ReadBody()) return errors::Wrap(err);
    return Struct(request.Body(), dst);
  }

 private:
  errors::error CheckType(const server::http::Request& request) const;

  Options options_;
};

using DecoderPtr = std::shared_ptr<const Decoder>;

DecoderPtr New(Options options = {});

}  // namespace kova::api::decoder
