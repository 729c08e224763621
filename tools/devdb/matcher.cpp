/*
 * Turns a filter document into a tree of nodes and evaluates that tree against documents.
 * CompileDoc handles the logical operators and passes fields to CompileField, which yields either
 * an equality leaf or, through CompileOperators, one node for each operator. Eval combines the
 * results of the nodes, while Walk finds the values at a leaf's path and gives them to the
 * predicate of its operator. Predicates only answer for a single value; negation happens in Eval,
 * on the result of the whole walk. Malformed filters fail while compiling, so evaluation does not
 * check them again.
 */
#include "tools/devdb/matcher.h"

#include <cctype>

#include "tools/devdb/errors.h"

namespace kova::tools::devdb {

// Gives at least one part: "a.b" becomes "a" and "b", "a." becomes "a" and an empty part, and an
// empty path becomes one empty part.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

static std::optional<std::size_t> ArrayIndex(const std::string& part) {
  // Nine digits at most keep the number below 1,000,000,000, so std::stoul cannot throw for being
  // out of range.
  if (part.empty() || part.size() > 9) return std::nullopt;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(part));
}

// Follows one path only: an array is entered by number, never searched element by element as Walk
// does. The result points into `doc` and lives no longer than it; with no parts it is `doc`
// itself.
const Value* Lookup(const Value& doc, const std::vector<std::string>& parts) {
  const Value* cur = &doc;
  for (const auto& p : parts) {
    if (cur->IsDoc()) {
      cur = cur->Get(p);
    } else if (cur->IsArray()) {
      auto n = ArrayIndex(p);
      cur = n && *n < cur->doc.size() ? &cur->doc[*n].value : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// ---- regular expressions ----

static void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example 0x416 gives D0 96: 0x416 >> 6 is 0x10, and its low six bits are 0x16.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
static char32_t FoldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // The two gaps are the multiplication sign at 0xD7 and the unassigned 0x3A2, neither of which is
  // a capital.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    // Capitals and small letters alternate here, but the parity flips in two stretches: 0x100
    // folds to 0x101, while 0x139 folds to 0x13A.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

// Folds the letters of a UTF-8 text; with `pattern`, characters after a backslash stay as they are.
static std::string FoldText(const std::string& in, bool pattern) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t k = 0; k < in.size();) {
    auto c = static_cast<unsigned char>(in[k]);
    // Lowering an escape would change its meaning, as \D (no digit) would turn into \d (digit).
    if (pattern && c == '\\' && k + 1 < in.size()) {
      out += in.substr(k, 2);
      k += 2;
      continue;
    }
    // The lead byte's high bits give the length. C3 89 has length 2 and decodes to (3 << 6) | 9 =
    // 0xC9, which folds to 0xE9 and is written as C3 A9. A stray byte, or a sequence cut off by
    // the end of the text, is taken as one character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (k + len > in.size()) len = 1;
    char32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(in[k + j]) & 0x3F);
    AppendUtf8(out, FoldCase(cp));
    k += len;
  }
  return out;
}

Regex::Regex(const std::string& pattern, const std::string& options) {
  auto flags = std::regex::ECMAScript;
  for (char o : options) {
    if (o == 'i') {
      fold_ = true;
    } else if (o == 'm') {
      flags |= std::regex::multiline;
    } else if (o != 's' && o != 'x' && o != 'u') {
      Fail(51108, std::string("invalid flag in regex options: ") + o);
    }
  }
  try {
    // Folding happens on the pattern itself, so a class such as [A-Z] becomes [a-z] and fits the
    // folded text in Search.
    re_ = std::regex(fold_ ? FoldText(pattern, true) : pattern, flags);
  } catch (const std::regex_error& e) {
    Fail(51091, std::string("Regular expression is invalid: ") + e.what());
  }
}

bool Regex::Search(const std::string& text) const {
  // Both sides have to be folded alike: the pattern was folded once in the constructor, the text
  // is folded on each call. A match anywhere in the text is enough.
  return fold_ ? std::regex_search(FoldText(text, false), re_) : std::regex_search(text, re_);
}

// ---- compiled filters ----

enum class Op { And, Or, Nor, Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Regex, Size, ElemMatch, Not, All, Type };

// One step of a compiled filter. Logical nodes use `children` and leave `path` empty; leaves use
// `path` and `arg`. For ElemMatch, `arg` is a marker: a Bool means that the children test the
// element itself, null that they test its fields.
struct Matcher::Node {
  Op op = Op::And;
  std::vector<std::string> path;
  Value arg;
  std::vector<Node> children;
  std::vector<std::shared_ptr<Regex>> regexes;  // $regex, and regex members of $in
};

using Node = Matcher::Node;
using Pred = bool (*)(const Node&, const Value*);

static Node CompileDoc(const Value& filter);
static void CompileOperators(const Value& ops, const std::vector<std::string>& path, std::vector<Node>& out);

static std::shared_ptr<Regex> RegexOf(const Value& v) { return std::make_shared<Regex>(v.s, v.opts); }

static Node Leaf(Op op, const std::vector<std::string>& path, const Value& arg) {
  Node n;
  n.op = op;
  n.path = path;
  n.arg = arg;
  // Equality with a regex value means a search, so {"name": /x/} ends up as the same kind of node
  // as $regex.
  if (arg.type == Type::Regex && (op == Op::Eq || op == Op::Regex)) {
    n.op = Op::Regex;
    n.regexes.push_back(RegexOf(arg));
  }
  return n;
}

static Node CompileField(const std::string& key, const Value& v) {
  auto path = SplitPath(key);
  // The first key decides: {"$gt": 1} holds operators, while {"a": 1} is a value to compare with.
  // An empty document is also a plain value.
  if (v.IsDoc() && !v.doc.empty() && v.FirstKey()[0] == '$') {
    Node all;
    all.op = Op::And;
    CompileOperators(v, path, all.children);
    return all;
  }
  return Leaf(Op::Eq, path, v);
}

static void CompileList(const Value& list, std::vector<Node>& out, Op op) {
  for (const auto& m : list.doc) {
    if (!m.value.IsDoc()) Fail(2, "$or/$and/$nor entries need to be full objects");
    out.push_back(CompileDoc(m.value));
    (void)op;
  }
}

// The BSON type code a $type argument names; 0 stands for "number".
static std::int32_t TypeCode(const Value& v) {
  static const std::vector<std::pair<std::string, std::int32_t>> kNames = {
      {"double", 1},     {"string", 2}, {"object", 3},   {"array", 4},   {"binData", 5},  {"undefined", 6},
      {"objectId", 7},   {"bool", 8},   {"date", 9},     {"null", 10},   {"regex", 11},   {"int", 16},
      {"timestamp", 17}, {"long", 18},  {"decimal", 19}, {"minKey", -1}, {"maxKey", 127}, {"number", 0}};
  if (v.type == Type::String) {
    for (const auto& [name, code] : kNames) {
      if (name == v.s) return code;
    }
    Fail(2, "Unknown type name alias: " + v.s);
  }
  auto n = v.Integer();
  // 0 is this table's own marker for "number", so a filter that gives the number 0 as a type code
  // is refused.
  bool known =
      n && std::any_of(kNames.begin(), kNames.end(), [&](const auto& p) { return p.second != 0 && p.second == *n; });
  if (!known) Fail(2, "Invalid numerical type code: " + Show(v));
  return static_cast<std::int32_t>(*n);
}

static Node TypeLeaf(const std::vector<std::string>& path, const Value& arg) {
  // A single type and a list end up in the same form, so TypePred only has to handle an array of
  // codes.
  Value codes = Value::Array();
  if (arg.IsArray()) {
    for (const auto& e : arg.doc) codes.Push(Value::Int32(TypeCode(e.value)));
  } else {
    codes.Push(Value::Int32(TypeCode(arg)));
  }
  return Leaf(Op::Type, path, codes);
}

static void CompileOperators(const Value& ops, const std::vector<std::string>& path, std::vector<Node>& out) {
  static const std::vector<std::pair<std::string, Op>> kOps = {
      {"$eq", Op::Eq},         {"$ne", Op::Ne},     {"$gt", Op::Gt},  {"$gte", Op::Gte},
      {"$lt", Op::Lt},         {"$lte", Op::Lte},   {"$in", Op::In},  {"$nin", Op::Nin},
      {"$exists", Op::Exists}, {"$size", Op::Size}, {"$all", Op::All}};
  // Fetched before the loop because $options may come before or after $regex in the document.
  const Value* options = ops.Get("$options");
  for (const auto& f : ops.doc) {
    if (f.key == "$options") {
      if (!ops.Get("$regex")) Fail(2, "$options needs a $regex");
      continue;
    }
    if (f.key == "$regex") {
      Node n = Leaf(Op::Regex, path, f.value);
      if (f.value.type == Type::String) {
        n.regexes.push_back(std::make_shared<Regex>(f.value.s, options ? options->s : ""));
      } else if (f.value.type != Type::Regex) {
        Fail(2, "$regex has to be a string");
      }
      out.push_back(std::move(n));
      continue;
    }
    if (f.key == "$not") {
      Node n;
      n.op = Op::Not;
      if (f.value.type == Type::Regex) {
        n.children.push_back(Leaf(Op::Regex, path, f.value));
      } else if (f.value.IsDoc() && !f.value.doc.empty()) {
        // All operators inside $not become children of one node, so that Eval negates them
        // together: {"$not": {"$gt": 1, "$lt": 5}} holds when either bound fails.
        CompileOperators(f.value, path, n.children);
      } else {
        Fail(2, "$not needs a regex or a document");
      }
      out.push_back(std::move(n));
      continue;
    }
    if (f.key == "$type") {
      out.push_back(TypeLeaf(path, f.value));
      continue;
    }
    if (f.key == "$elemMatch") {
      if (!f.value.IsDoc()) Fail(2, "$elemMatch needs an Object");
      Node n = Leaf(Op::ElemMatch, path, Value::Null());
      // $and, $or and $nor start with a dollar sign too, but they contain whole filters on the
      // element's fields, so they go to CompileDoc with the ordinary field names.
      if (!f.value.doc.empty() && f.value.FirstKey()[0] == '$' && f.value.FirstKey() != "$and" &&
          f.value.FirstKey() != "$or" && f.value.FirstKey() != "$nor") {
        // The path is empty because the element has no field name; ValueMatches supplies one.
        CompileOperators(f.value, {}, n.children);
        n.arg = Value::Bool(true);  // element tested as a value
      } else {
        n.children.push_back(CompileDoc(f.value));
      }
      out.push_back(std::move(n));
      continue;
    }
    auto it = std::find_if(kOps.begin(), kOps.end(), [&](const auto& p) { return p.first == f.key; });
    if (it == kOps.end()) Fail(2, "unknown operator: " + f.key);
    if ((it->second == Op::In || it->second == Op::Nin || it->second == Op::All) && !f.value.IsArray()) {
      Fail(2, "$in needs an array");
    }
    Node n = Leaf(it->second, path, f.value);
    // Regex members are compiled here once; InPred skips them when it compares for equality and
    // runs these instead.
    if (it->second == Op::In || it->second == Op::Nin) {
      for (const auto& m : f.value.doc) {
        if (m.value.type == Type::Regex) n.regexes.push_back(RegexOf(m.value));
      }
    }
    out.push_back(std::move(n));
  }
}

// The conditions sit side by side under an And, so an empty filter gives a node without children,
// which matches every document.
static Node CompileDoc(const Value& filter) {
  Node root;
  root.op = Op::And;
  for (const auto& f : filter.doc) {
    if (f.key == "$and" || f.key == "$or" || f.key == "$nor") {
      if (!f.value.IsArray() || f.value.doc.empty()) Fail(2, f.key + " must be a nonempty array");
      Node n;
      n.op = f.key == "$and" ? Op::And : f.key == "$or" ? Op::Or : Op::Nor;
      CompileList(f.value, n.children, n.op);
      root.children.push_back(std::move(n));
    } else if (f.key == "$comment") {
      continue;
    } else if (!f.key.empty() && f.key[0] == '$') {
      Fail(2, "unknown top level operator: " + f.key);
    } else {
      root.children.push_back(CompileField(f.key, f.value));
    }
  }
  return root;
}

// Applies `pred` to the values at the node's path: each value, and each element of an array value.
// A path that is missing gives one call with null.
static bool Walk(const Node& n, const Value& cur, std::size_t i, Pred pred, std::optional<std::size_t>* pos) {
  if (i == n.path.size()) {
    if (pred(n, &cur)) return true;
    // $size and $elemMatch judge the array as a whole. If they also looked into its elements,
    // {"$size": 2} would match [[1, 2]].
    if (cur.IsArray() && n.op != Op::Size && n.op != Op::ElemMatch) {
      for (std::size_t k = 0; k < cur.doc.size(); ++k) {
        if (pred(n, &cur.doc[k].value)) {
          if (pos) *pos = k;
          return true;
        }
      }
    }
    return false;
  }
  if (cur.IsDoc()) {
    const Value* child = cur.Get(n.path[i]);
    return child ? Walk(n, *child, i + 1, pred, pos) : pred(n, nullptr);
  }
  if (cur.IsArray()) {
    // A numeric part may be an index or a field name of the embedded documents, so a failed try by
    // index falls through to the search below.
    if (auto idx = ArrayIndex(n.path[i]); idx && *idx < cur.doc.size()) {
      if (Walk(n, cur.doc[*idx].value, i + 1, pred, pos)) return true;
    }
    bool any_doc = false;
    for (std::size_t k = 0; k < cur.doc.size(); ++k) {
      if (!cur.doc[k].value.IsDoc()) continue;
      any_doc = true;
      // `i` stays the same because the array itself uses up no part of the path.
      if (Walk(n, cur.doc[k].value, i, pred, pos)) {
        // Overwrites what the inner call stored, so the outermost searched array wins: for "a.b"
        // equal to 9 in {"a": [{"b": [8, 9]}]}, the inner index 1 is replaced by 0.
        if (pos) *pos = k;
        return true;
      }
    }
    // Embedded documents have already reported a missing field themselves, so the extra call with
    // null is only for arrays that contain none.
    return !any_doc && pred(n, nullptr);
  }
  return pred(n, nullptr);
}

static bool EqPred(const Node& n, const Value* v) {
  // A filter for null also accepts documents that lack the field.
  if (!v) return n.arg.IsNullish();
  return Equal(*v, n.arg);
}

static bool InPred(const Node& n, const Value* v) {
  for (const auto& m : n.arg.doc) {
    if (m.value.type == Type::Regex) continue;
    if (v ? Equal(*v, m.value) : m.value.IsNullish()) return true;
  }
  if (v && v->type == Type::String) {
    for (const auto& re : n.regexes) {
      if (re->Search(v->s)) return true;
    }
  }
  return false;
}

static bool RangePred(const Node& n, const Value* v) {
  const Value null;
  const Value& x = v ? *v : null;
  // Values are ordered only within one type rank; without this check {"$gt": 5} could accept a
  // string merely because strings sort after numbers.
  if (TypeRank(x.type) != TypeRank(n.arg.type)) return false;
  int c = Compare(x, n.arg);
  switch (n.op) {
    case Op::Gt: return c > 0;
    case Op::Gte: return c >= 0;
    case Op::Lt: return c < 0;
    default: return c <= 0;
  }
}

static bool ExistsPred(const Node&, const Value* v) { return v != nullptr; }

static bool RegexPred(const Node& n, const Value* v) {
  if (!v) return false;
  // A stored regex is not searched; it matches only when pattern and options are both the same.
  if (v->type == Type::Regex) return v->s == n.arg.s && v->opts == n.arg.opts;
  return v->type == Type::String && n.regexes.front()->Search(v->s);
}

static bool SizePred(const Node& n, const Value* v) {
  auto want = n.arg.Integer();
  return v && v->IsArray() && want && static_cast<std::int64_t>(v->doc.size()) == *want;
}

static bool TypePred(const Node& n, const Value* v) {
  if (!v) return false;
  // Relies on the Type enumerators having the BSON codes as their values; only MinKey is mapped by
  // hand, to -1.
  auto code = static_cast<std::int32_t>(v->type == Type::MinKey ? -1 : static_cast<std::int32_t>(v->type));
  for (const auto& c : n.arg.doc) {
    if (c.value.i == code || (c.value.i == 0 && v->IsNumber())) return true;
  }
  return false;
}

static bool Eval(const Node& n, const Value& doc, std::optional<std::size_t>* pos);

// Wraps the bare value as {"": v} and puts the empty key before each path, so Eval can treat an
// array element such as 7 like a field.
static bool ValueMatches(const std::vector<Node>& ops, const Value& v) {
  Value wrapper = Value::Document();
  wrapper.Set("", v);
  // Each node is copied because its path is changed, while the compiled tree must stay as it is
  // for the next document.
  for (Node op : ops) {
    op.path.insert(op.path.begin(), "");
    if (!Eval(op, wrapper, nullptr)) return false;
  }
  return true;
}

static bool ElemMatchPred(const Node& n, const Value* v) {
  if (!v || !v->IsArray()) return false;
  for (const auto& e : v->doc) {
    if (n.arg.type == Type::Bool) {
      if (ValueMatches(n.children, e.value)) return true;
    } else if (e.value.IsDoc() && Eval(n.children.front(), e.value, nullptr)) {
      return true;
    }
  }
  return false;
}

static bool AllPred(const Node& n, const Value* v) {
  // {"$all": []} matches nothing, although the loop below would let it through.
  if (!v || n.arg.doc.empty()) return false;
  for (const auto& want : n.arg.doc) {
    // The whole value counts as well, so the plain string "a" satisfies {"$all": ["a"]}.
    bool found = Equal(*v, want.value);
    if (!found && v->IsArray()) {
      for (const auto& e : v->doc) found = found || Equal(e.value, want.value);
    }
    if (!found) return false;
  }
  return true;
}

static bool Eval(const Node& n, const Value& doc, std::optional<std::size_t>* pos) {
  switch (n.op) {
    case Op::And:
      for (const auto& c : n.children) {
        // Every child may write `pos`, so with several array conditions the last one that matched
        // through an array decides the index.
        if (!Eval(c, doc, pos)) return false;
      }
      return true;
    case Op::Or:
      for (const auto& c : n.children) {
        if (Eval(c, doc, pos)) return true;
      }
      return false;
    case Op::Nor:
      for (const auto& c : n.children) {
        if (Eval(c, doc, nullptr)) return false;
      }
      return true;
    case Op::Not:
      for (const auto& c : n.children) {
        if (!Eval(c, doc, nullptr)) return true;
      }
      return false;
    case Op::Eq: return Walk(n, doc, 0, EqPred, pos);
    // The entire walk is negated, not the predicate: ["x", "y"] fails {"$ne": "x"} although "y"
    // differs. No element stands for such a result, hence no position.
    case Op::Ne: return !Walk(n, doc, 0, EqPred, nullptr);
    case Op::In: return Walk(n, doc, 0, InPred, pos);
    case Op::Nin: return !Walk(n, doc, 0, InPred, nullptr);
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte: return Walk(n, doc, 0, RangePred, pos);
    // Comparing with the argument covers both forms: {"$exists": false} holds exactly when the
    // walk finds nothing.
    case Op::Exists: return Walk(n, doc, 0, ExistsPred, nullptr) == n.arg.Truthy();
    case Op::Regex: return Walk(n, doc, 0, RegexPred, pos);
    case Op::Type: return Walk(n, doc, 0, TypePred, pos);
    case Op::Size: return Walk(n, doc, 0, SizePred, nullptr);
    case Op::ElemMatch: return Walk(n, doc, 0, ElemMatchPred, pos);
    case Op::All: return Walk(n, doc, 0, AllPred, nullptr);
  }
  return false;
}

Matcher::Matcher(const Value& filter) : root_(std::make_unique<Node>(CompileDoc(filter))) {}
// Defined here, with the moves, because destroying the unique_ptr needs the complete Node, which
// the header only declares.
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::Matches(const Value& doc) const { return Eval(*root_, doc, nullptr); }

// `position` means something only when the result is true, as an And can set it and then fail on a
// later child. A match that needed no search through an array leaves it unchanged.
bool Matcher::Matches(const Value& doc, std::optional<std::size_t>* position) const {
  return Eval(*root_, doc, position);
}

static const Value* IdOf(const Node& n) {
  // An _id given as a regex has become a Regex node and does not pass here; documents, arrays and
  // null are excluded explicitly.
  if (n.op == Op::Eq && n.path.size() == 1 && n.path[0] == "_id" && !n.arg.IsDoc() && !n.arg.IsArray() &&
      !n.arg.IsNullish()) {
    return &n.arg;
  }
  // Only And is searched, since an equality below $or, $nor or $not is not required of every
  // match. {"_id": {"$eq": 5}} is found too, as its operators sit under an And.
  if (n.op == Op::And) {
    for (const auto& c : n.children) {
      if (const Value* v = IdOf(c)) return v;
    }
  }
  return nullptr;
}

// The pointer refers to the compiled tree, so it must not outlive that tree.
const Value* Matcher::IdEquality() const { return IdOf(*root_); }

}  // namespace kova::tools::devdb
