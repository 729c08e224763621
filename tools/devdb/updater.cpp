/*
 * Changes a document in place for an update, or builds the document an upsert starts from.
 * ApplyUpdate either swaps the whole document for a replacement or runs the operators in turn,
 * resolving each path before SetOne or UnsetPath acts on it. SetOne leaves equal values alone and
 * UnsetPath tells whether the path existed, which decides what the UpdateDescription reports. The
 * _id is saved before the work starts and must come out unchanged.
 */
#include "tools/devdb/updater.h"

#include <cctype>

#include "tools/devdb/errors.h"
#include "tools/devdb/matcher.h"

namespace kova::tools::devdb {

bool IsOperatorUpdate(const Value& update) {
  // An empty update counts as a replacement, which leaves the document with at most its _id.
  if (update.doc.empty()) return false;
  // The first key decides the kind and the others must agree: {$set: .., a: 1} throws, and so does
  // {a: 1, $set: ..}.
  bool ops = update.FirstKey()[0] == '$';
  for (const auto& f : update.doc) {
    if ((f.key[0] == '$') != ops) Fail(9, "Unknown modifier: " + f.key + ". Expected a valid update modifier");
  }
  return ops;
}

// Reads a path part as an array index: "12" gives 12, while "", "-1" and "1a" give nothing. Nine
// digits at most are taken, so stoul cannot go out of range.
static std::optional<std::size_t> Index(const std::string& part) {
  if (part.empty() || part.size() > 9) return std::nullopt;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(part));
}

// The child at `part`, made when absent; throws when `cur` cannot hold children.
static Value& Child(Value& cur, const std::string& part, bool last_is_leaf) {
  (void)last_is_leaf;
  if (cur.IsDoc()) {
    if (Value* v = cur.Get(part)) return *v;
    return cur.Set(part, Value::Document());
  }
  if (cur.IsArray()) {
    auto idx = Index(part);
    if (!idx) Fail(28, "Cannot create field '" + part + "' in element {" + Show(cur) + "}");
    while (cur.doc.size() <= *idx) cur.Push(Value::Null());
    return cur.doc[*idx].value;
  }
  Fail(28, "Cannot create field '" + part + "' in element {" + Show(cur) + "}");
}

void SetPath(Value& doc, const std::vector<std::string>& parts, Value v) {
  // `parts` must not be empty, as the last one is taken with back(). The loop stops at the parent
  // of the target: for a.b.c it walks or makes a and b, and c is written below.
  Value* cur = &doc;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Value& next = Child(*cur, parts[k], false);
    if (next.IsNullish() && !cur->IsArray()) next = Value::Document();
    cur = &next;
  }
  if (cur->IsArray()) {
    // Child pads a short array with nulls up to the index, so setting a.3 on {a: [1]} gives [1,
    // null, null, v].
    Child(*cur, parts.back(), true) = std::move(v);
  } else if (cur->IsDoc()) {
    cur->Set(parts.back(), std::move(v));
  } else {
    Fail(28, "Cannot create field '" + parts.back() + "' in element {" + Show(*cur) + "}");
  }
}

static bool UnsetPath(Value& doc, const std::vector<std::string>& parts) {
  Value* cur = &doc;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    Value* next = nullptr;
    if (cur->IsDoc()) {
      next = cur->Get(parts[k]);
    } else if (cur->IsArray()) {
      auto idx = Index(parts[k]);
      next = idx && *idx < cur->doc.size() ? &cur->doc[*idx].value : nullptr;
    }
    if (!next) return false;
    cur = next;
  }
  if (cur->IsDoc()) return cur->Erase(parts.back());
  if (cur->IsArray()) {
    auto idx = Index(parts.back());
    if (!idx || *idx >= cur->doc.size()) return false;
    // An element is nulled rather than erased, so the ones after it keep their index.
    cur->doc[*idx].value = Value::Null();
    return true;
  }
  return false;
}

// With position 2, items.$.qty becomes the parts items, 2, qty, so the change is later reported
// under items.2.qty.
static std::vector<std::string> ResolvePath(const std::string& path, std::optional<std::size_t> position) {
  auto parts = SplitPath(path);
  for (auto& p : parts) {
    if (p.empty()) Fail(56, "An empty update path is not valid.");
    if (p == "$") {
      if (!position) Fail(2, "The positional operator did not find the match needed from the query.");
      p = std::to_string(*position);
    }
  }
  return parts;
}

static std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

static Value Add(const Value& a, const Value& b) {
  if (a.type == Type::Double || b.type == Type::Double) return Value::Double(a.Number() + b.Number());
  std::int64_t sum = 0;
  // Past the 64-bit range the sum becomes a double, which may round.
  if (__builtin_add_overflow(a.i, b.i, &sum)) return Value::Double(a.Number() + b.Number());
  // Two Int32s stay Int32 while the sum fits: 2147483647 + 1 becomes the Int64 2147483648.
  if (a.type == Type::Int32 && b.type == Type::Int32 && sum >= INT32_MIN && sum <= INT32_MAX) {
    return Value::Int32(static_cast<std::int32_t>(sum));
  }
  return Value::Int64(sum);
}

static void SetOne(Value& doc, const std::vector<std::string>& parts, Value v, UpdateDescription* desc) {
  const Value* old = Lookup(doc, parts);
  // Setting 1.0 over an Int32 1 is still a write, as the types differ.
  if (old && old->type == v.type && Equal(*old, v)) return;
  // The path is stored as one flat key such as a.b. This has to come before SetPath, which moves v
  // away.
  if (desc) desc->updated.Set(Join(parts), v);
  SetPath(doc, parts, std::move(v));
}

static void ApplyOperator(Value& doc, const Field& op, std::optional<std::size_t> position, bool inserting,
                          UpdateDescription* desc) {
  if (!op.value.IsDoc())
    Fail(9, "Modifiers operate on fields but we found type " + std::string(TypeName(op.value.type)));
  for (const auto& f : op.value.doc) {
    auto parts = ResolvePath(f.key, position);
    if (op.key == "$set" || (op.key == "$setOnInsert" && inserting)) {
      SetOne(doc, parts, f.value, desc);
    } else if (op.key == "$setOnInsert") {
      continue;
    } else if (op.key == "$unset") {
      if (UnsetPath(doc, parts) && desc) desc->removed.push_back(Join(parts));
    } else if (op.key == "$inc") {
      if (!f.value.IsNumber()) Fail(14, "Cannot increment with non-numeric argument");
      const Value* old = Lookup(doc, parts);
      if (old && !old->IsNumber()) Fail(14, "Cannot apply $inc to a value of non-numeric type");
      // On a missing field the increment itself becomes the value and keeps its type.
      SetOne(doc, parts, old ? Add(*old, f.value) : f.value, desc);
    } else if (op.key == "$push") {
      const Value* old = Lookup(doc, parts);
      if (old && !old->IsArray()) Fail(2, "The field '" + f.key + "' must be an array");
      // The list is copied, extended and set as a whole, so the description carries the full
      // array, not just the new element.
      Value list = old ? *old : Value::Array();
      list.Push(f.value);
      SetOne(doc, parts, std::move(list), desc);
    } else {
      Fail(9, "Unknown modifier: " + op.key + ". Expected a valid update modifier");
    }
  }
}

// An _id that was absent before may be added; one that was there must keep both its type and its
// value.
static void CheckId(const Value* before, const Value& doc) {
  const Value* after = doc.Get("_id");
  if (before && (!after || after->type != before->type || !Equal(*before, *after))) {
    Fail(66, "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
}

void ApplyUpdate(Value& doc, const Value& update, std::optional<std::size_t> position, bool inserting,
                 UpdateDescription* desc) {
  std::optional<Value> id;
  // A copy, since v points into doc and the operators may change or drop what it points to.
  if (const Value* v = doc.Get("_id")) id = *v;
  if (!IsOperatorUpdate(update)) {
    // The replacement is built aside, so a refused _id leaves doc as it was.
    Value next = update;
    if (id) {
      if (const Value* given = next.Get("_id")) {
        if (given->type != id->type || !Equal(*given, *id)) {
          Fail(66, "After applying the update, the (immutable) field '_id' was found to have been altered to _id: " +
                       Show(*given));
        }
        next.Erase("_id");
      }
      next.doc.insert(next.doc.begin(), Field{"_id", *id});
    }
    if (desc) desc->replaced = true;
    doc = std::move(next);
    return;
  }
  // Operators run in order on the same document, so each sees the results of those before it. A
  // throw leaves the earlier ones applied.
  for (const auto& op : update.doc) ApplyOperator(doc, op, position, inserting, desc);
  CheckId(id ? &*id : nullptr, doc);
}

static void SeedFrom(Value& seed, const Value& filter) {
  // {"a.b": 1, $and: [{c: {$eq: 2}}], d: {$gt: 3}} seeds {a: {b: 1}, c: 2}. When a field comes
  // twice, the later equality wins.
  for (const auto& f : filter.doc) {
    if (f.key == "$and" && f.value.IsArray()) {
      for (const auto& m : f.value.doc) {
        if (m.value.IsDoc()) SeedFrom(seed, m.value);
      }
      continue;
    }
    if (f.key.empty() || f.key[0] == '$') continue;
    const Value* eq = &f.value;
    // The first key alone tells an operator document from a plain one; an empty document is an
    // equality like any other value.
    if (f.value.IsDoc() && !f.value.doc.empty() && f.value.FirstKey()[0] == '$') {
      eq = f.value.Get("$eq");
      if (!eq) continue;
    }
    if (eq->type == Type::Regex) continue;
    SetPath(seed, SplitPath(f.key), *eq);
  }
}

Value UpsertSeed(const Value& filter) {
  Value seed = Value::Document();
  SeedFrom(seed, filter);
  return seed;
}

}  // namespace kova::tools::devdb
