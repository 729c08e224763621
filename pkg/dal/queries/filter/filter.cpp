/*
 * Turns clauses into MongoDB query documents and builds grouping pipelines. A clause is a deferred
 * edit: it captures its fields, operator and encoded pattern, and changes a filter only when
 * NewFilters applies it. Combine then decides whether the result joins the "$and" list or the
 * "$or" list, and BsonM writes both out, followed by the separately set keys. Accumulators use the
 * same mechanism but set keys, which NewPipeline collects from a temporary filter into one
 * "$group" stage.
 */
#include "pkg/dal/queries/filter/filter.h"

#include <charconv>

namespace kova::dal::queries::filter {
namespace {

constexpr std::string_view kTransactionID = "transactionId";
// The backslash belongs to the set, so one in the input is doubled rather than escaping what
// follows.
constexpr std::string_view kRegexMeta = "\\.+*?()|[]{}^$";

bool IsComparison(std::string_view op) {
  return op == "$eq" || op == "$in" || op == "$ne" || op == "$gte" || op == "$lte" || op == "$nin";
}

// A BSON array is a document keyed "0", "1", "2" and so on. Between begin and end the list writes
// into the parent's buffer, so nothing else may be appended to the parent until the end call.
void AppendList(bson_t* doc, std::string_view key, const std::vector<Doc>& items) {
  bson_t list;
  bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &list);
  char buf[16];
  for (std::size_t i = 0; i < items.size(); ++i) {
    // k ends up pointing either into buf or at libbson's own static text, so buf has to live
    // through the append.
    const char* k = nullptr;
    auto len = bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, buf, sizeof buf);
    bson_append_document(&list, k, static_cast<int>(len), items[i].get());
  }
  bson_append_array_end(doc, &list);
}

Doc OneKey(std::string_view key, const Value& v) {
  Doc d;
  v.AppendTo(d.get(), key);
  return d;
}

// {field: P} per field; "transactionId" only as the number the input reads as.
std::vector<Doc> Alternatives(const std::vector<std::string>& fields, const Value& pattern,
                              const std::optional<std::string>& input) {
  std::vector<Doc> out;
  for (const auto& f : fields) {
    if (f != kTransactionID) {
      out.push_back(OneKey(f, pattern));
      continue;
    }
    if (!input) continue;
    // With input "42" the alternative is {"transactionId": 42} as a 64-bit integer; with "4x" the
    // field is left out.
    if (auto n = ParseInt64(*input)) out.push_back(OneKey(f, Value::Int64(*n)));
  }
  return out;
}

// Adds one clause to the filter. Without fields it does nothing, not even record an error. A
// pattern that failed to encode records its error and adds no clause, so the filter is then wider
// than asked for and err() has to be consulted.
void Combine(Filter& f, const std::string& op, const Value& pattern, const std::vector<std::string>& fields,
             const std::optional<std::string>& input) {
  if (fields.empty()) return;
  if (pattern.err()) return f.Fail(pattern.err());
  if (fields.size() == 1 && IsComparison(op)) {
    Doc inner;
    pattern.AppendTo(inner.get(), op);
    // One field with a comparison gives {field: {op: value}}, for example {"a": {"$eq": 1}}.
    f.AppendAnd(OneKey(fields.front(), Value::Of(inner)));
    return;
  }
  auto alternatives = Alternatives(fields, pattern, input);
  // This happens when the sole field is "transactionId" and the input isn't a number; an empty
  // "$or" would be rejected by the server.
  if (alternatives.empty()) return;
  if (fields.size() == 1) {
    // Single-field matches from separate clauses share the top-level "$or", so a document needs to
    // satisfy just one of them.
    for (auto& a : alternatives) f.AppendOr(std::move(a));
    return;
  }
  // Several fields form their own "$or" inside "$and", so this group must hold together with the
  // other "$and" clauses.
  Doc clause;
  AppendList(clause.get(), "$or", alternatives);
  f.AppendAnd(std::move(clause));
}

FiltererRef Func(std::function<void(Filter&)> fn) { return std::make_shared<funcFilterOption>(std::move(fn)); }

// A default-constructed time counts as not set, so it can't serve as a bound.
bool IsZero(const std::optional<Time>& t) { return !t || *t == Time{}; }

}  // namespace

// A linear search keeps the keys in first-set order; setting a key again replaces its value but
// not its place.
void Filter::Set(std::string key, Value value) {
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

void Filter::Fail(const errors::error& err) {
  if (!err_) err_ = err;
}

Doc Filter::BsonM() const {
  Doc d;
  if (!and_.empty()) AppendList(d.get(), "$and", and_);
  if (!or_.empty()) AppendList(d.get(), "$or", or_);
  for (const auto& [k, v] : keys_) v.AppendTo(d.get(), k);
  return d;
}

Filter NewFilters(const std::vector<FiltererRef>& clauses) {
  Filter f;
  for (const auto& c : clauses) {
    // Null references are skipped, so callers may pass them for clauses they don't need.
    if (c) c->apply(f);
  }
  return f;
}

FiltererRef where::Clause(std::string op, Value pattern, std::optional<std::string> input) const {
  // Everything is captured by value, so the clause outlives its builder and can be applied to many
  // filters. Pattern errors surface only on application.
  return Func([fields = fields_, op = std::move(op), pattern = std::move(pattern),
               input = std::move(input)](Filter& f) { Combine(f, op, pattern, fields, input); });
}

// The empty function is checked in apply, so callers get a non-null clause that changes nothing.
FiltererRef where::Nothing() { return Func(nullptr); }

FiltererRef where::In(const std::vector<std::string>& values) const {
  return Clause("$in", Value::Of(values), std::nullopt);
}

FiltererRef where::InNumbers(const std::vector<std::uint64_t>& values) const {
  return Clause("$in", Value::Of(values), std::nullopt);
}

FiltererRef where::NotIn(const std::vector<std::string>& values) const {
  return Clause("$nin", Value::Of(values), std::nullopt);
}

FiltererRef where::GraterThan(std::optional<Time> t) const {
  if (IsZero(t)) return Nothing();
  return Clause("$gte", Value::Of(*t), std::nullopt);
}

FiltererRef where::LessThan(std::optional<Time> t) const {
  if (IsZero(t)) return Nothing();
  return Clause("$lte", Value::Of(*t), std::nullopt);
}

FiltererRef where::Match(std::string_view text) const {
  if (text.empty() || fields_.empty()) return Nothing();
  Doc regex;
  BSON_APPEND_UTF8(regex.get(), "$regex", QuoteMeta(text).c_str());
  BSON_APPEND_UTF8(regex.get(), "$options", "i");
  // "$or" is not a comparison for Combine, so even a single field takes the alternatives path. The
  // raw text goes along so that "transactionId" can be compared as a number.
  return Clause("$or", Value::Of(regex), std::string(text));
}

FiltererRef where::MatchPattern(const std::string& pattern) const {
  if (pattern.empty() || fields_.empty()) return Nothing();
  Doc regex;
  BSON_APPEND_UTF8(regex.get(), "$regex", pattern.c_str());
  BSON_APPEND_UTF8(regex.get(), "$options", "i");
  // A pattern has no numeric reading, so a "transactionId" field is dropped from the search.
  return Clause("$or", Value::Of(regex), std::nullopt);
}

where Where(std::vector<std::string> fields) { return where(std::move(fields)); }

where Where(std::span<const std::string_view> fields) {
  return where(std::vector<std::string>(fields.begin(), fields.end()));
}

where WhereID() { return where({"_id"}); }

Filter ByID(const std::string& id) { return NewFilters(WhereID().Equal(id)); }

std::string QuoteMeta(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\0') {
      // Match passes the result on as a C string, which a raw NUL would cut short.
      out += "\\x00";
      continue;
    }
    if (kRegexMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses empty text, a lone sign and a second sign, such as "+" or "+-1".
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The digits must reach the end of the text: "1.5" stops at the point and is refused, as is a
  // number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 fits only as a negative number and has no positive signed
    // counterpart to negate, so INT64_MIN is returned directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Doc Pipeline::Bson() const {
  Doc d;
  AppendList(d.get(), "pipeline", stages_);
  return d;
}

FiltererRef operation::ReturnAs(std::string name) const {
  return Func([name = std::move(name), op = op_, ref = ref_](Filter& f) {
    Doc acc;
    Value::Of(ref).AppendTo(acc.get(), op);
    f.Set(name, Value::Of(acc));
  });
}

group Group(const std::string& field) { return group(field); }

// Only keys set by accumulators are read from the temporary filter; its "$and" and "$or" lists are
// not used.
Pipeline NewPipeline(const std::vector<FiltererRef>& accumulators) {
  Filter f = NewFilters(accumulators);
  Doc stage_body;
  bson_append_null(stage_body.get(), "_id", 3);
  for (const auto& [k, v] : f.keys()) {
    // "_id" is already written as null above, and a second one would duplicate the key.
    if (k != "_id") v.AppendTo(stage_body.get(), k);
  }
  Doc stage;
  bson_append_document(stage.get(), "$group", 6, stage_body.get());
  std::vector<Doc> stages;
  stages.push_back(std::move(stage));
  return Pipeline(std::move(stages));
}

Pipeline Distinct(const Filter& f, const std::string& field) {
  Doc match;
  Doc body = f.BsonM();
  // Matching comes first so that only the selected documents are grouped; an empty filter gives an
  // empty "$match", which lets all of them through.
  bson_append_document(match.get(), "$match", 6, body.get());
  Doc key;
  // The "$" prefix makes the text a field path: "deviceID" groups by "$deviceID", not by a
  // constant.
  Value::Of("$" + field).AppendTo(key.get(), "_id");
  Doc group;
  bson_append_document(group.get(), "$group", 6, key.get());
  std::vector<Doc> stages;
  stages.push_back(std::move(match));
  stages.push_back(std::move(group));
  return Pipeline(std::move(stages));
}

}  // namespace kova::dal::queries::filter
