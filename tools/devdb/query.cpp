/*
 * Sorts, reshapes and aggregates vectors of documents held in memory. RunStages feeds the output
 * of one pipeline stage into the next, handing $sort to ParseSort and SortDocs, $group to Group
 * and $project to ProjectStage, while the smaller stages work on the vector directly. Group and
 * ProjectStage get computed values from Evaluate, and a $project made of plain flags goes through
 * the Projection class. Bad definitions end in Fail, and the code after such a call relies on it
 * not returning.
 */
#include "tools/devdb/query.h"

#include <algorithm>
#include <unordered_map>

#include "tools/devdb/errors.h"
#include "tools/devdb/matcher.h"
#include "tools/devdb/updater.h"

namespace kova::tools::devdb {

// Key order is kept, because earlier keys decide and later ones break ties. {"sub.k": -1, "_id":
// 1} gives the path sub, k with direction -1, then _id with 1. An empty document gives no keys,
// which SortDocs takes as leaving the order alone.
std::vector<SortKey> ParseSort(const Value& sort) {
  std::vector<SortKey> keys;
  for (const auto& f : sort.doc) {
    auto dir = f.value.Integer();
    if (!dir || (*dir != 1 && *dir != -1))
      Fail(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    keys.push_back(SortKey{SplitPath(f.key), static_cast<int>(*dir)});
  }
  return keys;
}

// A missing field and an empty array both yield null, so they tie. Another array is represented by
// one element, chosen by direction: [3, 1, 2] sorts as 1 when ascending and as 3 when descending.
static Value SortValue(const Value& doc, const SortKey& key) {
  const Value* v = Lookup(doc, key.path);
  if (!v) return Value::Null();
  if (!v->IsArray()) return *v;
  if (v->doc.empty()) return Value::Null();
  const Value* best = &v->doc.front().value;
  for (const auto& e : v->doc) {
    int c = Compare(e.value, *best);
    if (key.direction > 0 ? c < 0 : c > 0) best = &e.value;
  }
  return *best;
}

// Sort values are looked up once per document and paired with its original position, so the
// comparator does no path lookups and the documents themselves move only after the order is
// settled.
void SortDocs(std::vector<Value>& docs, const std::vector<SortKey>& keys) {
  if (keys.empty()) return;
  std::vector<std::pair<std::vector<Value>, std::size_t>> order;
  order.reserve(docs.size());
  for (std::size_t n = 0; n < docs.size(); ++n) {
    std::vector<Value> vals;
    for (const auto& k : keys) vals.push_back(SortValue(docs[n], k));
    order.emplace_back(std::move(vals), n);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      int c = Compare(a.first[k], b.first[k]);
      if (c) return keys[k].direction > 0 ? c < 0 : c > 0;
    }
    // Documents equal on every key must compare as false: stable_sort needs a strict ordering, and
    // this is what leaves ties in input order.
    return false;
  });
  std::vector<Value> sorted;
  sorted.reserve(docs.size());
  // The stored positions are a permutation of the input, so no document is moved from twice.
  for (auto& o : order) sorted.push_back(std::move(docs[o.second]));
  docs = std::move(sorted);
}

// ---- projection ----

static bool IsFlag(const Value& v) { return v.IsNumber() || v.type == Type::Bool; }

// The first field other than "_id" sets the mode. "_id" only sets hide_id_, so {"name": 1, "_id":
// 0} is still an inclusion, and {"_id": 0} alone is an exclusion that drops just the id.
Projection::Projection(const Value& def) : def_(def) {
  for (const auto& f : def.doc) {
    if (!IsFlag(f.value)) Fail(2, "Unsupported projection option: " + f.key + ": " + Show(f.value));
    if (f.key == "_id") {
      hide_id_ = !f.value.Truthy();
      continue;
    }
    bool on = f.value.Truthy();
    if (&f != &def.doc.front() && !(def.doc.front().key == "_id") && on != inclusion_) {
      Fail(31254, "Cannot do exclusion on field " + f.key + " in inclusion projection");
    }
    inclusion_ = on;
  }
}

// Copies (inclusion) or drops (exclusion) the listed dotted paths, keeping the document's order.
static Value Pick(const Value& doc, const std::vector<std::vector<std::string>>& paths, std::size_t depth,
                  bool include) {
  Value out = doc.IsArray() ? Value::Array() : Value::Document();
  for (const auto& f : doc.doc) {
    // An array uses up no path segment, so its elements are searched at the same depth. With
    // "cards.cardid" included, both the array and the documents in it are handled at depth 1.
    // Scalar elements have no fields to match, so they survive an exclusion and vanish from an
    // inclusion.
    if (doc.IsArray()) {
      if (f.value.IsDoc() || f.value.IsArray()) {
        out.Push(Pick(f.value, paths, depth, include));
      } else if (!include) {
        out.Push(f.value);
      }
      continue;
    }
    bool whole = false;
    std::vector<std::vector<std::string>> deeper;
    for (const auto& p : paths) {
      // Paths stay whole while recursing and depth marks the segment to compare, so this also
      // skips paths too short to have one.
      if (p.size() <= depth || p[depth] != f.key) continue;
      if (p.size() == depth + 1) {
        whole = true;
      } else {
        deeper.push_back(p);
      }
    }
    // A path ending here outranks longer ones below it: with both "sub" and "sub.k" listed, the
    // whole of sub is copied or dropped.
    if (whole) {
      if (include) out.doc.push_back(f);
    } else if (!deeper.empty() && (f.value.IsDoc() || f.value.IsArray())) {
      out.doc.push_back(Field{f.key, Pick(f.value, deeper, depth + 1, include)});
    } else if (!include) {
      // Reached by unlisted fields, and by scalars where a path expects to go deeper; an exclusion
      // has nothing to remove from either.
      out.doc.push_back(f);
    }
  }
  return out;
}

// An empty definition returns the document unchanged. Otherwise "_id" is turned into an ordinary
// path: added to an exclusion when hidden, and to an inclusion unless hidden. Its place in the
// list has no effect, since Pick follows the document's field order.
Value Projection::Apply(const Value& doc) const {
  if (def_.doc.empty()) return doc;
  std::vector<std::vector<std::string>> paths;
  for (const auto& f : def_.doc) {
    if (f.key != "_id") paths.push_back(SplitPath(f.key));
  }
  if (!inclusion_) {
    if (hide_id_) paths.push_back({"_id"});
    return Pick(doc, paths, 0, false);
  }
  if (!hide_id_) paths.insert(paths.begin(), std::vector<std::string>{"_id"});
  return Pick(doc, paths, 0, true);
}

// ---- aggregation ----

// An aggregation expression: "$path" reads a field (missing gives nullptr), a document evaluates
// its members, anything else is a literal.
static bool Evaluate(const Value& expr, const Value& doc, Value* out) {
  // A false return means the path has no value and leaves the output untouched, which lets callers
  // tell a missing field from a null one.
  if (expr.type == Type::String && !expr.s.empty() && expr.s[0] == '$') {
    const Value* v = Lookup(doc, SplitPath(expr.s.substr(1)));
    if (!v) return false;
    *out = *v;
    return true;
  }
  if (expr.IsDoc()) {
    // $literal is tested before the check on "$" keys, which would otherwise refuse it. Its
    // content is copied without evaluation, so {"$literal": "$n"} gives the text "$n".
    if (const Value* lit = expr.Get("$literal"); lit && expr.doc.size() == 1) {
      *out = *lit;
      return true;
    }
    if (!expr.doc.empty() && expr.FirstKey()[0] == '$') Fail(168, "Unrecognized expression '" + expr.FirstKey() + "'");
    *out = Value::Document();
    for (const auto& f : expr.doc) {
      Value v;
      // A member without a value is left out of the result instead of being set to null.
      if (Evaluate(f.value, doc, &v)) out->Set(f.key, std::move(v));
    }
    return true;
  }
  *out = expr;
  return true;
}

// Running state of one output field within one group. Group calls Add once per document, in input
// order, and Result at the end; which members matter depends on op.
struct Accumulator {
  std::string op;
  Value expr;
  Value state;  // running value
  double sum = 0;
  std::int64_t isum = 0;
  bool has_double = false, has_long = false, overflow = false;
  std::int64_t count = 0;
  bool seen = false;

  void Add(const Value& doc) {
    Value v;
    bool present = Evaluate(expr, doc, &v);
    if (op == "$sum" || op == "$avg") {
      if (!present || !v.IsNumber()) return;
      ++count;
      // The sum is kept both as a double and as a 64-bit integer, because the result type is known
      // only at the end. Once a double or decimal appears, the integer side stops and Result uses
      // the double.
      sum += v.Number();
      if (v.type == Type::Double || v.type == Type::Decimal) has_double = true;
      if (v.type == Type::Int64) has_long = true;
      if (!has_double && __builtin_add_overflow(isum, v.i, &isum)) overflow = true;
    } else if (op == "$max" || op == "$min") {
      if (!present || v.IsNullish()) return;
      int c = seen ? Compare(v, state) : 0;
      if (!seen || (op == "$max" ? c > 0 : c < 0)) state = v;
      seen = true;
    } else if (op == "$first") {
      // Marked as seen even when the field is missing, so a first document without the field fixes
      // the result at null and later ones can't replace it.
      if (!seen) state = present ? v : Value::Null();
      seen = true;
    } else if (op == "$last") {
      state = present ? v : Value::Null();
    } else if (op == "$push" || op == "$addToSet") {
      if (!present) return;
      if (state.type != Type::Array) state = Value::Array();
      if (op == "$addToSet") {
        for (const auto& e : state.doc) {
          if (Equal(e.value, v)) return;
        }
      }
      state.Push(v);
    }
  }

  Value Result() const {
    // Non-numbers were not counted, so the average of 1, "7" and 2 is 1.5; with no numbers it is
    // null.
    if (op == "$avg") return count ? Value::Double(sum / static_cast<double>(count)) : Value::Null();
    if (op == "$sum") {
      if (has_double || overflow) return Value::Double(sum);
      // The narrowest type that fits is used: 1 and 2 as 32-bit values give Int32 3, while a
      // 64-bit input or a total beyond the 32-bit range gives Int64. An empty sum is Int32 0.
      if (has_long || isum > INT32_MAX || isum < INT32_MIN) return Value::Int64(isum);
      return Value::Int32(static_cast<std::int32_t>(isum));
    }
    if (op == "$push" || op == "$addToSet") return state.type == Type::Array ? state : Value::Array();
    return seen || op == "$last" ? state : Value::Null();
  }
};

static std::vector<Value> Group(const std::vector<Value>& docs, const Value& def) {
  const Value* id_expr = def.Get("_id");
  if (!id_expr) Fail(15955, "a group definition must include an _id");
  std::vector<Accumulator> proto;
  std::vector<std::string> names;
  for (const auto& f : def.doc) {
    if (f.key == "_id") continue;
    if (!f.value.IsDoc() || f.value.doc.size() != 1)
      Fail(40234, "The field '" + f.key + "' must be an accumulator object");
    Accumulator a;
    a.op = f.value.FirstKey();
    a.expr = f.value.doc.front().value;
    // $count is a sum of ones, so it shares the integer widening and overflow handling of $sum.
    if (a.op == "$count") {
      a.op = "$sum";
      a.expr = Value::Int32(1);
    }
    static const char* kOps[] = {"$sum", "$avg", "$max", "$min", "$first", "$last", "$push", "$addToSet"};
    if (std::none_of(std::begin(kOps), std::end(kOps), [&](const char* o) { return a.op == o; })) {
      Fail(15952, "unknown group operator '" + a.op + "'");
    }
    proto.push_back(std::move(a));
    names.push_back(f.key);
  }
  // The map holds positions in the groups vector, not pointers, because the vector reallocates as
  // it grows. The vector also gives the output its order, by first appearance.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::pair<Value, std::vector<Accumulator>>> groups;
  for (const auto& d : docs) {
    Value id;
    if (!Evaluate(*id_expr, d, &id)) id = Value::Null();
    // When the key is already known, emplace inserts nothing and returns the existing position; a
    // new key gets the index that emplace_back fills next.
    auto [it, fresh] = index.emplace(KeyOf(id), groups.size());
    if (fresh) groups.emplace_back(id, proto);
    for (auto& a : groups[it->second].second) a.Add(d);
  }
  std::vector<Value> out;
  for (auto& [id, accs] : groups) {
    Value g = Value::Document();
    g.Set("_id", id);
    for (std::size_t k = 0; k < accs.size(); ++k) g.Set(names[k], accs[k].Result());
    out.push_back(std::move(g));
  }
  return out;
}

static std::vector<Value> ProjectStage(const std::vector<Value>& docs, const Value& def) {
  // One value that isn't a flag switches the whole stage to the computed form, which builds
  // documents in definition order with "_id" first, whereas Projection keeps the document's own
  // order.
  bool computed = std::any_of(def.doc.begin(), def.doc.end(), [](const Field& f) { return !IsFlag(f.value); });
  if (!computed) {
    Projection p(def);
    std::vector<Value> out;
    for (const auto& d : docs) out.push_back(p.Apply(d));
    return out;
  }
  const Value* id_flag = def.Get("_id");
  bool hide_id = id_flag && IsFlag(*id_flag) && !id_flag->Truthy();
  std::vector<Value> out;
  for (const auto& d : docs) {
    Value r = Value::Document();
    if (const Value* id = d.Get("_id"); id && !hide_id) r.Set("_id", *id);
    for (const auto& f : def.doc) {
      if (f.key == "_id" && IsFlag(f.value)) continue;
      Value v;
      if (IsFlag(f.value)) {
        if (!f.value.Truthy()) Fail(31253, "Cannot do exclusion on field " + f.key + " in inclusion projection");
        const Value* src = Lookup(d, SplitPath(f.key));
        if (!src) continue;
        v = *src;
      } else if (!Evaluate(f.value, d, &v)) {
        continue;
      }
      SetPath(r, SplitPath(f.key), std::move(v));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Rejecting negatives here lets callers cast to size_t without a huge wrapped value.
static std::int64_t Count(const Value& v, const char* stage) {
  auto n = v.Integer();
  if (!n || *n < 0) Fail(15956, std::string("invalid argument to ") + stage);
  return *n;
}

std::vector<Value> RunStages(std::vector<Value> docs, const std::vector<Value>& stages) {
  for (const auto& stage : stages) {
    if (!stage.IsDoc() || stage.doc.size() != 1)
      Fail(40323, "A pipeline stage definition object must contain exactly one field.");
    const std::string& name = stage.FirstKey();
    const Value& arg = stage.doc.front().value;
    if (name == "$match") {
      Matcher m(arg);
      std::erase_if(docs, [&](const Value& d) { return !m.Matches(d); });
    } else if (name == "$sort") {
      SortDocs(docs, ParseSort(arg));
    } else if (name == "$skip") {
      auto n = static_cast<std::size_t>(Count(arg, "$skip"));
      // Clamping keeps the end iterator in range: skipping 10 of 5 documents erases 5.
      docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min(n, docs.size())));
    } else if (name == "$limit") {
      auto n = static_cast<std::size_t>(Count(arg, "$limit"));
      if (n == 0) Fail(15958, "the limit must be positive");
      // The size test matters because resize would otherwise pad a short result with default
      // values.
      if (docs.size() > n) docs.resize(n);
    } else if (name == "$group") {
      docs = Group(docs, arg);
    } else if (name == "$project") {
      docs = ProjectStage(docs, arg);
    } else if (name == "$count") {
      if (arg.type != Type::String || arg.s.empty()) Fail(40156, "the count field must be a non-empty string");
      std::size_t n = docs.size();
      docs.clear();
      // With no input documents the stage yields no document at all, not one holding 0.
      if (n) {
        Value c = Value::Document();
        c.Set(arg.s,
              n > INT32_MAX ? Value::Int64(static_cast<std::int64_t>(n)) : Value::Int32(static_cast<std::int32_t>(n)));
        docs.push_back(std::move(c));
      }
    } else {
      Fail(40324, "Unrecognized pipeline stage name: '" + name + "'");
    }
  }
  return docs;
}

}  // namespace kova::tools::devdb
