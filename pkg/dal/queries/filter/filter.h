#pragma once
// Query filters built from clauses, and the one-stage grouping pipeline.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/dal/queries/doc.h"

namespace kova::dal::queries::filter {

using Time = shared::record::Time;

// A query document: the clause lists under "$and" and "$or", and keys set by accumulators.
class Filter {
 public:
  void AppendAnd(Doc clause) { and_.push_back(std::move(clause)); }
  void AppendOr(Doc alternative) { or_.push_back(std::move(alternative)); }
  // Sets a key of its own (replacing an earlier value).
  void Set(std::string key, Value value);
  // Records the first failure of a clause whose value could not be encoded.
  void Fail(const errors::error& err);

  // "$and", then "$or", then the other keys in the order first set; only non-empty lists.
  Doc BsonM() const;
  // The keys set with Set, in order.
  const std::vector<std::pair<std::string, Value>>& keys() const { return keys_; }
  bool empty() const { return and_.empty() && or_.empty() && keys_.empty(); }
  const errors::error& err() const { return err_; }

 private:
  std::vector<Doc> and_;
  std::vector<Doc> or_;
  std::vector<std::pair<std::string, Value>> keys_;
  errors::error err_;
};

// One clause: an edit of a filter.
class Filterer {
 public:
  virtual ~Filterer() = default;
  virtual void apply(Filter& f) const = 0;
};
using FiltererRef = std::shared_ptr<const Filterer>;

class funcFilterOption final : public Filterer {
 public:
  explicit funcFilterOption(std::function<void(Filter&)> fn) : fn_(std::move(fn)) {}
  void apply(Filter& f) const override {
    if (fn_) fn_(f);
  }

 private:
  std::function<void(Filter&)> fn_;
};

Filter NewFilters(const std::vector<FiltererRef>& clauses);
template <class... F>
requires(std::is_convertible_v<F, FiltererRef>&&...) Filter NewFilters(const F&... clauses) {
  return NewFilters(std::vector<FiltererRef>{clauses...});
}

namespace detail {
// True for what EqualNotEmpty skips: absent optionals and pointers, empty texts and maps.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (queries::detail::IsPointer<T> || shared::record::IsOptional<T>) {
    return !v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (shared::record::IsMap<T>) {
    return v.empty();
  } else {
    return false;
  }
}
// The text a clause's value reads as, for the "transactionId" alternative.
template <class T>
std::optional<std::string> InputText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (queries::detail::IsPointer<T> || shared::record::IsOptional<T>) {
    if (v) return InputText(*v);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}
}  // namespace detail

// A clause under construction on one or more fields (dotted paths allowed).
class where {
 public:
  explicit where(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  template <class T>
  FiltererRef Equal(const T& v) const {
    return Clause("$eq", Value::Of(v), detail::InputText(v));
  }
  // As Equal, but adds nothing for an absent value, an empty text or an empty map.
  template <class T>
  FiltererRef EqualNotEmpty(const T& v) const {
    if (detail::IsEmptyValue(v)) return Nothing();
    return Equal(v);
  }
  template <class T>
  FiltererRef NotEqual(const T& v) const {
    return Clause("$ne", Value::Of(v), detail::InputText(v));
  }
  FiltererRef In(const std::vector<std::string>& values) const;
  FiltererRef InNumbers(const std::vector<std::uint64_t>& values) const;
  FiltererRef NotIn(const std::vector<std::string>& values) const;
  // Inclusive bounds; nothing for an absent or zero time.
  FiltererRef GraterThan(std::optional<Time> t) const;
  FiltererRef LessThan(std::optional<Time> t) const;
  // A case-insensitive match of the text taken literally; nothing for an empty text.
  FiltererRef Match(std::string_view text) const;
  // A case-insensitive match of a finished regular expression, built from QuoteMeta'd parts by
  // the caller; nothing for an empty pattern.
  FiltererRef MatchPattern(const std::string& pattern) const;

 private:
  FiltererRef Clause(std::string op, Value pattern, std::optional<std::string> input) const;
  static FiltererRef Nothing();
  std::vector<std::string> fields_;
};

where Where(std::vector<std::string> fields);
template <class... S>
requires(std::is_convertible_v<S, std::string_view>&&...) where Where(const S&... fields) {
  return Where(std::vector<std::string>{std::string(std::string_view(fields))...});
}
where Where(std::span<const std::string_view> fields);
where WhereID();
// The filter of the record whose "_id" is `id`.
Filter ByID(const std::string& id);

// The regular expression that matches `text` literally.
std::string QuoteMeta(std::string_view text);
// Reads an optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// A list of stage documents.
class Pipeline {
 public:
  explicit Pipeline(std::vector<Doc> stages) : stages_(std::move(stages)) {}
  const std::vector<Doc>& Stages() const { return stages_; }
  // {"pipeline": [stages...]}, the form libmongoc's aggregate takes.
  Doc Bson() const;

 private:
  std::vector<Doc> stages_;
};

// An accumulator with its operator.
class operation {
 public:
  operation(std::string op, std::string ref) : op_(std::move(op)), ref_(std::move(ref)) {}
  // Sets `name` in the filter to {op: "$field"}.
  FiltererRef ReturnAs(std::string name) const;

 private:
  std::string op_;
  std::string ref_;
};

// An accumulator under construction on a field.
class group {
 public:
  explicit group(const std::string& field) : ref_("$" + field) {}
  operation Avg() const { return operation("$avg", ref_); }
  operation Max() const { return operation("$max", ref_); }
  operation Min() const { return operation("$min", ref_); }

 private:
  std::string ref_;
};

group Group(const std::string& field);

// One "$group" stage over all documents (null "_id") with the accumulators given.
Pipeline NewPipeline(const std::vector<FiltererRef>& accumulators);
template <class... F>
requires(std::is_convertible_v<F, FiltererRef>&&...) Pipeline NewPipeline(const F&... accumulators) {
  return NewPipeline(std::vector<FiltererRef>{accumulators...});
}

// The documents matching `f`, one per value of `field`: a "$match" and a "$group" on the field,
// each result holding the value as its "_id".
Pipeline Distinct(const Filter& f, const std::string& field);

}  // namespace kova::dal::queries::filter
