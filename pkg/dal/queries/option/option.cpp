/*
 * Builds find options from small closures and encodes them as BSON. The builders work out their
 * value at once and return a finder that holds it, or one without a function, which changes
 * nothing when applied. NewFindOptions runs the finders in order on an empty Find, so when two
 * write the same option the later one wins.
 */
#include "pkg/dal/queries/option/option.h"

#include <algorithm>
#include <limits>

#include "pkg/dal/queries/option/page.h"

namespace kova::dal::queries::option {
namespace {

FinderRef Func(std::function<void(Find&)> fn) { return std::make_shared<funcFind>(std::move(fn)); }

Doc Encode(const Find& f) {
  Doc d;
  // Every field is a flag, number, text or whole document: encoding cannot fail short of size.
  (void)rec::ToBson(f, d.get());
  return d;
}

rec::BsonDoc SortDoc(std::string_view field, std::int32_t order) {
  Doc d;
  // The length is passed along, so the view need not end in a null byte.
  bson_append_int32(d.get(), field.data(), static_cast<int>(field.size()), order);
  return d.Raw();
}

FinderRef Order(const std::string& field, std::int32_t order) {
  if (field.empty()) return Func(nullptr);
  return Func([sort = SortDoc(field, order)](Find& f) { f.Sort = sort; });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits a request into field and direction: "firstNameDesc" has 13 characters, and cutting the
// last 4 leaves "firstName" with order -1.
template <class List>
FinderRef MatchRequest(const std::string& text, const List& allowed) {
  std::string field;
  std::int32_t order = 0;
  if (EndsWith(text, "Asc")) {
    field = text.substr(0, text.size() - 3);
    order = SortOrderASC;
  } else if (EndsWith(text, "Desc")) {
    field = text.substr(0, text.size() - 4);
    order = SortOrderDESC;
  } else {
    // Leaves a sort set by an earlier finder in place, whereas an unknown field below overwrites
    // it.
    return Func(nullptr);
  }
  bool known = !field.empty() && std::find(allowed.begin(), allowed.end(), field) != allowed.end();
  // The requested direction is dropped along with the field, so the fallback ascends even for a
  // "Desc" request.
  if (!known) return Func([sort = SortDoc("createdAt", SortOrderASC)](Find& f) { f.Sort = sort; });
  return Func([sort = SortDoc(field, order)](Find& f) { f.Sort = sort; });
}

}  // namespace

Doc Find::FindOpts() const { return Encode(*this); }

Doc Find::FindOneOpts() const {
  // Clears the limit on a copy, so a later FindOpts on this object still sends it.
  Find copy = *this;
  copy.Limit.reset();
  return Encode(copy);
}

Find NewFindOptions(const std::vector<FinderRef>& finders) {
  Find f;
  for (const auto& finder : finders) {
    if (finder) finder->apply(f);
  }
  return f;
}

FinderRef Limit(std::optional<std::int64_t> n) {
  // Zero does not reset anything: Limit(5) followed by Limit(0) still gives 5.
  if (!n || *n <= 0) return Func(nullptr);
  return Func([v = *n](Find& f) { f.Limit = v; });
}

FinderRef Skip(std::optional<std::int64_t> n) {
  if (!n || *n <= 0) return Func(nullptr);
  return Func([v = *n](Find& f) { f.Skip = v; });
}

FinderRef Page(std::int64_t page, std::int64_t size) {
  if (size <= 0) return Func(nullptr);
  std::int64_t skip = 0;
  // Testing page > 1 first keeps page - 1 from underflowing. Page 3 of size 10 skips 2 x 10 = 20;
  // on overflow the wrapped product is replaced by the largest skip.
  if (page > 1 && __builtin_mul_overflow(page - 1, size, &skip)) skip = std::numeric_limits<std::int64_t>::max();
  return Func([skip, size](Find& f) {
    // The first page writes no skip, so one set by an earlier finder stays.
    if (skip > 0) f.Skip = skip;
    f.Limit = size;
  });
}

std::int64_t PagesCount(std::int64_t count, std::int64_t size) {
  if (size <= 0 || count <= 0) return 0;
  // Adds the remainder's page separately, because count + size - 1 could overflow: 21 / 10 is 2
  // with 1 left over, so 3.
  return count / size + (count % size != 0 ? 1 : 0);
}

FinderRef sort::Asc() const { return Order(text_, SortOrderASC); }

FinderRef sort::Desc() const { return Order(text_, SortOrderDESC); }

FinderRef sort::Match(std::span<const std::string_view> allowed) const { return MatchRequest(text_, allowed); }

FinderRef sort::Match(const std::vector<std::string>& allowed) const { return MatchRequest(text_, allowed); }

sort Sort(std::string text) { return sort(std::move(text)); }

FinderRef AscendingBy(const std::vector<std::string>& fields) {
  Doc d;
  for (const auto& field : fields) {
    bson_append_int32(d.get(), field.data(), static_cast<int>(field.size()), SortOrderASC);
  }
  return Func([sort = d.Raw()](Find& f) { f.Sort = sort; });
}

FinderRef Returning(const std::vector<std::string>& names) {
  // Without this return, an empty list would still append "_id": 0, which MongoDB reads as every
  // field except _id.
  if (names.empty()) return Func(nullptr);
  Doc d;
  for (const auto& n : names) bson_append_int32(d.get(), n.data(), static_cast<int>(n.size()), 1);
  // MongoDB returns _id unless it is excluded, so leaving it out of the names is not enough.
  if (std::find(names.begin(), names.end(), "_id") == names.end()) bson_append_int32(d.get(), "_id", 3, 0);
  return Func([projection = d.Raw()](Find& f) { f.Projection = projection; });
}

}  // namespace kova::dal::queries::option
