#pragma once
// Find options: page size, offset, sort order and returned fields.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dal/queries/doc.h"

namespace kova::dal::queries::option {

namespace rec = shared::record;

inline constexpr std::int32_t SortOrderASC = 1;
inline constexpr std::int32_t SortOrderDESC = -1;

// The find options of one query, under libmongoc's option names; absent ones are not sent.
struct Find {
  std::optional<bool> AllowDiskUse;
  std::optional<bool> AllowPartialResults;
  std::optional<std::int32_t> BatchSize;
  rec::BsonDoc Collation;
  std::optional<std::string> Comment;
  std::optional<bool> Tailable;   // cursor type: tailable
  std::optional<bool> AwaitData;  // cursor type: tailable, awaiting data
  rec::BsonDoc Hint;
  std::optional<std::int64_t> Limit;
  rec::BsonDoc Max;
  std::optional<std::int64_t> MaxAwaitTimeMS;
  std::optional<std::int64_t> MaxTimeMS;
  rec::BsonDoc Min;
  std::optional<bool> NoCursorTimeout;
  std::optional<bool> OplogReplay;
  rec::BsonDoc Projection;
  std::optional<bool> ReturnKey;
  std::optional<bool> ShowRecordID;
  std::optional<std::int64_t> Skip;
  rec::BsonDoc Sort;

  static constexpr auto fields = rec::Fields(
      rec::F<&Find::AllowDiskUse>("allowDiskUse").no_json().omit_bson(),
      rec::F<&Find::AllowPartialResults>("allowPartialResults").no_json().omit_bson(),
      rec::F<&Find::BatchSize>("batchSize").no_json().omit_bson(),
      rec::F<&Find::Collation>("collation").no_json().omit_bson(),
      rec::F<&Find::Comment>("comment").no_json().omit_bson(),
      rec::F<&Find::Tailable>("tailable").no_json().omit_bson(),
      rec::F<&Find::AwaitData>("awaitData").no_json().omit_bson(), rec::F<&Find::Hint>("hint").no_json().omit_bson(),
      rec::F<&Find::Limit>("limit").no_json().omit_bson(), rec::F<&Find::Max>("max").no_json().omit_bson(),
      rec::F<&Find::MaxAwaitTimeMS>("maxAwaitTimeMS").no_json().omit_bson(),
      rec::F<&Find::MaxTimeMS>("maxTimeMS").no_json().omit_bson(), rec::F<&Find::Min>("min").no_json().omit_bson(),
      rec::F<&Find::NoCursorTimeout>("noCursorTimeout").no_json().omit_bson(),
      rec::F<&Find::OplogReplay>("oplogReplay").no_json().omit_bson(),
      rec::F<&Find::Projection>("projection").no_json().omit_bson(),
      rec::F<&Find::ReturnKey>("returnKey").no_json().omit_bson(),
      rec::F<&Find::ShowRecordID>("showRecordId").no_json().omit_bson(),
      rec::F<&Find::Skip>("skip").no_json().omit_bson(), rec::F<&Find::Sort>("sort").no_json().omit_bson());

  // The options document for mongoc_collection_find_with_opts.
  Doc FindOpts() const;
  // The same without the limit (find-one callers read one document).
  Doc FindOneOpts() const;
};

// One find setting.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual void apply(Find& f) const = 0;
};
using FinderRef = std::shared_ptr<const Finder>;

class funcFind final : public Finder {
 public:
  explicit funcFind(std::function<void(Find&)> fn) : fn_(std::move(fn)) {}
  void apply(Find& f) const override {
    if (fn_) fn_(f);
  }

 private:
  std::function<void(Find&)> fn_;
};

Find NewFindOptions(const std::vector<FinderRef>& finders);
template <class... F>
requires(std::is_convertible_v<F, FinderRef>&&...) Find NewFindOptions(const F&... finders) {
  return NewFindOptions(std::vector<FinderRef>{finders...});
}

// Set only for a given value above 0.
FinderRef Limit(std::optional<std::int64_t> n);
FinderRef Skip(std::optional<std::int64_t> n);

// A sort under construction on a field name or a sort request.
class sort {
 public:
  explicit sort(std::string text) : text_(std::move(text)) {}
  FinderRef Asc() const;
  FinderRef Desc() const;
  // Reads "<field>Asc" or "<field>Desc": an allowed field sorts that way, any other field by
  // "createdAt" ascending; a text with neither suffix sets no sort.
  FinderRef Match(std::span<const std::string_view> allowed) const;
  FinderRef Match(const std::vector<std::string>& allowed) const;

 private:
  std::string text_;
};

sort Sort(std::string text);

// Ascending by each field in turn: a later field orders what the earlier ones leave tied.
FinderRef AscendingBy(const std::vector<std::string>& fields);

// Only the named fields; "_id" only when named.
FinderRef Returning(const std::vector<std::string>& names);
template <class... S>
requires(std::is_convertible_v<S, std::string_view>&&...) FinderRef Returning(const S&... names) {
  return Returning(std::vector<std::string>{std::string(std::string_view(names))...});
}

}  // namespace kova::dal::queries::option
