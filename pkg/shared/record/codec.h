/*
 * Walks a record's fields list at compile time and chooses by type how a value is written, read or
 * compared. Writing runs from WriteJson or WriteBson through PutMembers and PutField to Put, which
 * makes the same calls on either writer and recurses into nested types. Reading runs from ReadJson
 * or ReadBson to Get, which recurses through GetRecord, Member and MemberField while one Ctx
 * carries the current position and the first error. Errors are collected rather than thrown, so
 * work goes on after a failure and the entry functions return the error at the end.
 */
#pragma once
// Encoding and decoding templates behind record.h; include record.h, not this file.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <memory>

namespace kova::shared::record::detail {

// Depends on the type, so a static_assert on it fires only when the unsupported branch is
// instantiated.
template <class>
inline constexpr bool kUnsupported = false;

// A non-owning reference to a callable.
template <class Sig>
class FnRef;
// Stores the callable's address and a function that casts it back, without allocating. The
// callable must outlive the reference: a lambda written directly in a call lasts until that call
// returns, but an FnRef kept longer would dangle.
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  // The constraint stops a copy of an FnRef from being wrapped as a callable, which would leave it
  // pointing at the source object.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// "User" of "kova::dal::models::User".
template <class T>
constexpr std::string_view ShortName() {
  std::string_view s = TypeName<T>();
  // Cutting at the first angle bracket keeps the search out of template arguments:
  // a::Page<b::User> gives Page<b::User>.
  auto cut = s.find('<');
  auto head = s.substr(0, cut);
  auto colon = head.rfind("::");
  return colon == std::string_view::npos ? s : s.substr(colon + 2);
}

bool EqualFold(std::string_view a, std::string_view b);

// ---- writing ----

class JsonWriter {
 public:
  static constexpr bool kJson = true;
  JsonWriter(std::string& out, const Redaction& redaction) : out_(out), redaction_(redaction) {}

  // Writes key unescaped, so it suits names that need no escaping, such as field keys; map keys
  // are data and go through MapKey. Clearing comma_ keeps a comma from appearing between key and
  // value.
  void Key(std::string_view key) {
    Sep();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    comma_ = false;
  }
  void MapKey(std::string_view key) {
    String(key);
    out_ += ':';
    comma_ = false;
  }
  void Null() { Raw("null"); }
  void Bool(bool b) { Raw(b ? "true" : "false"); }
  void Int32(std::int32_t v) { Int64(v); }
  void Int64(std::int64_t v) { Number(v); }
  void Uint64(std::uint64_t v) { Number(v); }
  void Double(double v);
  void String(std::string_view s);
  void Time(record::Time t);
  void Bytes(const std::uint8_t* data, std::size_t size);
  void Any(const record::Any& v);
  void Doc(const BsonDoc& doc);
  // The container starts without a comma, and once closed it counts as one finished value, so the
  // next sibling gets its comma.
  template <class Fn>
  void Object(Fn&& body) {
    Sep();
    out_ += '{';
    comma_ = false;
    body(*this);
    out_ += '}';
    comma_ = true;
  }
  template <class Fn>
  void Array(Fn&& body) {
    Sep();
    out_ += '[';
    comma_ = false;
    body(*this);
    out_ += ']';
    comma_ = true;
  }
  const Redaction& redaction() const { return redaction_; }
  const errors::error& err() const { return err_; }

 private:
  void Sep() {
    if (comma_) out_ += ',';
  }
  void Raw(std::string_view s) {
    Sep();
    out_ += s;
    comma_ = true;
  }
  template <class I>
  void Number(I v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    Raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  std::string& out_;
  const Redaction& redaction_;
  // True when a value has just been finished at this level and the next one needs a comma before
  // it.
  bool comma_ = false;
  errors::error err_;
};

// Storage for one nested bson_t, which libbson wants 128-byte aligned.
struct alignas(128) BsonFrame {
  unsigned char raw[128];
};

// Writes into one bson_t owned by the caller. Each nested document or array gets its own
// BsonWriter, so the pending key and the index belong to a single level.
class BsonWriter {
 public:
  static constexpr bool kJson = false;
  explicit BsonWriter(bson_t* doc, bool array = false) : doc_(doc), array_(array) {}

  void Key(std::string_view key) { key_ = key; }
  void MapKey(std::string_view key) { key_ = key; }
  void Null();
  void Bool(bool b);
  void Int32(std::int32_t v);
  void Int64(std::int64_t v);
  // BSON has no unsigned integers, so the same 64 bits are stored as signed: 2^64-1 becomes -1.
  // ToUint64 turns it back for 64-bit fields.
  void Uint64(std::uint64_t v) { Int64(static_cast<std::int64_t>(v)); }
  void Double(double v);
  void String(std::string_view s);
  void Time(record::Time t);
  void Bytes(const std::uint8_t* data, std::size_t size);
  void Any(const record::Any& v);
  void Doc(const BsonDoc& doc);
  template <class Fn>
  void Object(Fn&& body) {
    Nested(false, body);
  }
  template <class Fn>
  void Array(Fn&& body) {
    Nested(true, body);
  }
  const Redaction& redaction() const { return kNoRedaction; }
  const errors::error& err() const { return err_; }

 private:
  static constexpr Redaction kNoRedaction{};
  template <class Fn>
  void Nested(bool array, Fn& body) {
    BsonFrame frame;
    bson_t* child = Begin(&frame, array);
    if (!child) return;
    BsonWriter inner(child, array);
    body(inner);
    // Each level has its own error, so it is passed outward here. The child is closed even after
    // an error, because the parent cannot be appended to while it is open.
    if (inner.err_ && !err_) err_ = inner.err_;
    End(child, array);
  }
  bson_t* Begin(BsonFrame* frame, bool array);
  void End(bson_t* child, bool array);
  // The key of the next value: the pending key, or the next index inside an array.
  std::string_view NextKey();
  void Check(bool ok);

  bson_t* doc_;
  bool array_;
  std::uint32_t index_ = 0;
  // Only a view: the key's storage must stay alive until the value is written.
  std::string_view key_;
  char index_buf_[16];
  errors::error err_;
};

template <class W, class T>
void Put(W& w, const T& v);
template <class W, class R>
void PutMembers(W& w, const R& r);

// Emptiness depends on type and format: an optional holding 0 is not empty, and a zero Time is
// empty in BSON but not in JSON. A type without a branch here never is.
template <bool Json, class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsText<T> || IsBytes<T> || IsList<T> || IsMap<T>) {
    return v.empty();
  } else if constexpr (IsOptional<T>) {
    return !v.has_value();
  } else if constexpr (IsAny<T>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, BsonDoc>) {
    return v.data.empty();
  } else if constexpr (IsTime<T>) {
    return !Json && v == Time{};
  } else {
    return false;
  }
}

// The order of the checks matters. An embedded record puts its members straight into the parent,
// an empty key keeps the field out of this format, and omission comes before redaction, so an
// empty secret with the omit flag is dropped rather than masked. With an empty mask the key is
// dropped too.
template <class W, class R, class T>
void PutField(W& w, const Field<R, T>& f, const T& v) {
  if (f.Has(kEmbedded)) {
    if constexpr (Record<T>) PutMembers(w, v);
    return;
  }
  std::string_view key = W::kJson ? f.json_key : f.bson_key;
  if (key.empty()) return;
  if (f.Has(W::kJson ? kOmitJson : kOmitBson) && IsEmpty<W::kJson>(v)) return;
  if (f.Has(kSecret) && w.redaction().on) {
    if (w.redaction().mask.empty()) return;
    w.Key(key);
    w.String(w.redaction().mask);
    return;
  }
  w.Key(key);
  if constexpr (IsList<T> || IsMap<T> || IsBytes<T>) {
    if (f.Has(kNullable) && v.empty()) return w.Null();
  }
  Put(w, v);
}

template <class W, class R>
void PutMembers(W& w, const R& r) {
  R::fields.Apply([&](const auto&... f) { (PutField(w, f, r.*(f.member)), ...); });
}

template <class W, class T>
void Put(W& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Put(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // The choice sets the stored BSON width. A uint32 goes out as Int64, since 4000000000 does not
    // fit int32.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      w.Uint64(v);
    } else if constexpr (sizeof(T) < 4 || (std::is_signed_v<T> && sizeof(T) == 4)) {
      w.Int32(static_cast<std::int32_t>(v));
    } else {
      w.Int64(static_cast<std::int64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (IsText<T>) {
    w.String(std::string_view(v));
  } else if constexpr (IsTime<T>) {
    w.Time(v);
  } else if constexpr (IsBytes<T>) {
    w.Bytes(v.data(), v.size());
  } else if constexpr (IsAny<T>) {
    w.Any(v);
  } else if constexpr (std::is_same_v<T, BsonDoc>) {
    w.Doc(v);
  } else if constexpr (IsOptional<T>) {
    if (v) {
      Put(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsList<T>) {
    if constexpr (IsOptList<T>) {
      if (!v.given()) return w.Null();
    }
    w.Array([&](W& a) {
      // Naming the element type turns a vector<bool> proxy into a bool; deduction would pick the
      // proxy type.
      for (const auto& e : v) Put<W, typename T::value_type>(a, e);
    });
  } else if constexpr (IsMap<T>) {
    w.Object([&](W& o) {
      for (const auto& [k, e] : v) {
        o.MapKey(k);
        Put(o, e);
      }
    });
  } else if constexpr (Record<T>) {
    w.Object([&](W& o) { PutMembers(o, v); });
  } else {
    static_assert(kUnsupported<T>, "unsupported record field type");
  }
}

template <class T>
errors::error WriteJson(std::string& out, const T& v, const Redaction& redaction) {
  // Appends to out without clearing it, and on an error the text written stays there.
  JsonWriter w(out, redaction);
  Put(w, v);
  return w.err();
}

template <class T>
errors::error WriteBson(bson_t* doc, const T& v) {
  static_assert(Record<T> || IsMap<T>, "only records and maps are documents");
  BsonWriter w(doc);
  // The root has no key, so its members go straight into doc; Put would open a nested document
  // instead.
  if constexpr (Record<T>) {
    PutMembers(w, v);
  } else {
    for (const auto& [k, e] : v) {
      w.MapKey(k);
      Put(w, e);
    }
  }
  return w.err();
}

template <class T>
errors::error AppendBsonValue(bson_t* doc, std::string_view key, const T& v) {
  BsonWriter w(doc);
  w.Key(key);
  Put(w, v);
  return w.err();
}

// ---- reading ----

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object, Time, Binary, ObjectId, Other };

// One value of a parsed JSON text or a BSON document.
struct Node {
  Kind kind = Kind::Null;
  // Tells which source the Node came from, and so where its children are: behind handle for JSON,
  // in the bytes of s for BSON.
  bool json = true;
  bool b = false;
  std::int64_t i = 0;   // Int; Time as milliseconds since 1970
  std::uint64_t u = 0;  // Uint (JSON numbers above the int64 range)
  double d = 0;
  std::string_view s;            // String, Binary, ObjectId bytes; raw bytes of a BSON Object or Array
  const void* handle = nullptr;  // the JSON value
  std::uint8_t bson_type = 0;
};

// Calls fn for every member of an Object or element of an Array (key empty for JSON arrays).
void ForEach(const Node& n, FnRef<void(std::string_view, const Node&)> fn);
std::size_t Size(const Node& n);

// State shared by one whole read. record and field say where the reader is, for messages; code
// that changes them for a nested value puts the old ones back, so a later error in the outer value
// is placed correctly.
struct Ctx {
  bool json = true;
  // A field that cannot be read is left empty instead of failing the whole read.
  bool lenient = false;
  // Where a lenient read reports the keys of such fields (nested ones as "outer.inner"); may be null.
  std::vector<std::string>* unreadable = nullptr;
  std::vector<std::string_view> path;  // the keys of the enclosing fields, during a lenient read
  std::string_view record;
  const FieldInfo* field = nullptr;
  errors::error err;  // the first failure

  void Mismatch(const Node& n, std::string_view type);
  // A list over its field's bound; its items are not read.
  void TooMany(std::uint32_t bound);
  void Fail(std::string_view what, const errors::error& cause);
};

bool ToInt64(const Node& n, std::int64_t& out);
bool ToUint64(const Node& n, bool bits, std::uint64_t& out);
bool ToText(const Node& n, std::string& out);
void ToTime(const Node& n, Time& out, Ctx& c);
void ToBytes(const Node& n, Bytes& out, Ctx& c);
void ToAny(const Node& n, Any& out, Ctx& c);
void ToDoc(const Node& n, BsonDoc& out, Ctx& c);
errors::error ParseJson(std::string_view text, FnRef<void(const Node&)> fn);
errors::error BsonRoot(const bson_t* doc, FnRef<void(const Node&)> fn);

template <class T>
void Get(const Node& n, T& v, Ctx& c);
template <class R>
bool Member(std::string_view key, const Node& n, R& r, Ctx& c, bool exact);

// Null empties the types that have a branch here and leaves others, such as a bool or an integer,
// with the value they had.
template <class T>
void Reset(T& v) {
  if constexpr (IsOptional<T> || IsOptList<T>) {
    v.reset();
  } else if constexpr (IsList<T> || IsMap<T> || IsBytes<T>) {
    v.clear();
  } else if constexpr (IsAny<T>) {
    v = Any();
  } else if constexpr (std::is_same_v<T, BsonDoc>) {
    v = BsonDoc();
  }
}

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

template <class T>
void GetInt(const Node& n, T& v, Ctx& c) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x = 0;
    // Read at full width and then checked against T, so 300 for an int8 is a mismatch rather than
    // a wrapped number, and v keeps its old value.
    if (!ToInt64(n, x) || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return c.Mismatch(n, IntName<T>());
    }
    v = static_cast<T>(x);
  } else {
    std::uint64_t x = 0;
    if (!ToUint64(n, sizeof(T) == 8, x) || x > std::numeric_limits<T>::max()) return c.Mismatch(n, IntName<T>());
    v = static_cast<T>(x);
  }
}

template <class T>
void GetList(const Node& n, T& v, Ctx& c) {
  if (n.kind != Kind::Array) return c.Mismatch(n, "list");
  const std::size_t size = Size(n);
  // Checked before resize, so an oversized list is neither allocated nor read.
  if (c.field && c.field->most_items && size > c.field->most_items) return c.TooMany(c.field->most_items);
  if constexpr (IsOptList<T>) v.clear();
  v.resize(size);
  std::size_t i = 0;
  ForEach(n, [&](std::string_view, const Node& e) {
    if (i >= v.size()) return;
    // vector<bool> has no bool& to bind, so the element goes through a local.
    if constexpr (std::is_same_v<typename T::value_type, bool>) {
      bool b = v[i];
      Get(e, b, c);
      v[i] = b;
    } else {
      Get(e, v[i], c);
    }
    ++i;
  });
}

template <class T>
void GetMap(const Node& n, T& v, Ctx& c) {
  if (n.kind != Kind::Object) return c.Mismatch(n, "map");
  ForEach(n, [&](std::string_view key, const Node& e) {
    // Each value starts fresh, while entries already in v remain. When a key repeats, the later
    // value replaces the earlier.
    typename T::mapped_type value{};
    Get(e, value, c);
    v.insert_or_assign(std::string(key), std::move(value));
  });
}

// A record that declares `static constexpr bool lenient = true;` is always read leniently.
template <class R>
concept LenientRecord = requires {
  requires R::lenient;
};

template <class R>
void GetRecord(const Node& n, R& r, Ctx& c) {
  if (n.kind != Kind::Object) return c.Mismatch(n, ShortName<R>());
  static constexpr std::string_view kName = ShortName<R>();
  auto record = c.record;
  const bool lenient = c.lenient;
  c.record = kName;
  // Leniency carries into nested records and is put back at the end, so it does not reach this
  // record's siblings.
  if constexpr (LenientRecord<R>) c.lenient = true;
  ForEach(n, [&](std::string_view key, const Node& e) {
    // Exact matches are tried over the whole record before case-insensitive ones, so ID and id can
    // name two fields. A key that matches no field is ignored.
    if (!Member(key, e, r, c, true)) Member(key, e, r, c, false);
  });
  c.lenient = lenient;
  c.record = record;
}

// Reads one field of a lenient read: a failure leaves the field empty and reports its key.
template <class T>
void GetLeniently(std::string_view key, const Node& n, T& v, Ctx& c) {
  // The earlier error is set aside because Ctx records a failure only while err is empty. A bad
  // field in a nested record is dealt with at its own level and does not empty the outer field,
  // whereas a bad item in a list of integers empties the whole list.
  errors::error outer = std::move(c.err);
  c.err = nullptr;
  c.path.push_back(key);
  Get(n, v, c);
  if (c.err) {
    v = T{};
    if (c.unreadable) {
      std::string joined;
      for (auto part : c.path) joined.append(joined.empty() ? "" : ".").append(part);
      c.unreadable->push_back(std::move(joined));
    }
  }
  c.path.pop_back();
  c.err = std::move(outer);
}

template <class R, class T>
bool MemberField(const Field<R, T>& f, std::string_view key, const Node& n, R& r, Ctx& c, bool exact) {
  // Members of an embedded record are matched at the parent's level, since PutField writes them
  // there.
  if (f.Has(kEmbedded)) {
    if constexpr (Record<T>) return Member(key, n, r.*(f.member), c, exact);
    return false;
  }
  std::string_view k = c.json ? f.json_key : f.bson_key;
  if (k.empty() || !(exact ? k == key : EqualFold(k, key))) return false;
  const FieldInfo* field = c.field;
  c.field = &f;
  if (c.lenient) {
    GetLeniently(key, n, r.*(f.member), c);
  } else {
    Get(n, r.*(f.member), c);
  }
  // Put back so that a later error, such as one in the next item of an enclosing list, names the
  // right field.
  c.field = field;
  // True means the key was found, even if its value could not be read; this ends the search in
  // Member.
  return true;
}

template <class R>
bool Member(std::string_view key, const Node& n, R& r, Ctx& c, bool exact) {
  return R::fields.Apply([&](const auto&... f) { return (MemberField(f, key, n, r, c, exact) || ...); });
}

template <class T>
void Get(const Node& n, T& v, Ctx& c) {
  if (n.kind == Kind::Null) return Reset(v);
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Kind::Bool) return c.Mismatch(n, "bool");
    v = n.b;
  } else if constexpr (std::is_enum_v<T>) {
    // Starts from the current value, so a failed read casts back to what v already held.
    auto u = static_cast<std::underlying_type_t<T>>(v);
    Get(n, u, c);
    v = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    GetInt(n, v, c);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == Kind::Int) {
      v = static_cast<T>(n.i);
    } else if (n.kind == Kind::Uint) {
      v = static_cast<T>(n.u);
    } else if (n.kind == Kind::Double) {
      v = static_cast<T>(n.d);
    } else {
      c.Mismatch(n, "float64");
    }
  } else if constexpr (IsText<T>) {
    if (!ToText(n, static_cast<std::string&>(v))) c.Mismatch(n, "string");
  } else if constexpr (IsTime<T>) {
    ToTime(n, v, c);
  } else if constexpr (IsBytes<T>) {
    ToBytes(n, v, c);
  } else if constexpr (IsAny<T>) {
    ToAny(n, v, c);
  } else if constexpr (std::is_same_v<T, BsonDoc>) {
    ToDoc(n, v, c);
  } else if constexpr (IsOptional<T>) {
    // A value already present is read into, not replaced, so keys missing from the input keep
    // their old contents.
    if (!v) v.emplace();
    Get(n, *v, c);
  } else if constexpr (IsList<T>) {
    GetList(n, v, c);
  } else if constexpr (IsMap<T>) {
    GetMap(n, v, c);
  } else if constexpr (Record<T>) {
    GetRecord(n, v, c);
  } else {
    static_assert(kUnsupported<T>, "unsupported record field type");
  }
}

template <class T>
errors::error ReadJson(std::string_view text, T& v, std::vector<std::string>* unreadable = nullptr) {
  Ctx c;
  // Passing a list for the keys turns on lenient reading. A syntax error or a root of the wrong
  // kind is still returned, because leniency applies to fields.
  c.lenient = unreadable != nullptr;
  c.unreadable = unreadable;
  // If parsing fails, the callback has not run and v is unchanged; other errors can leave v partly
  // filled.
  auto err = ParseJson(text, [&](const Node& root) { Get(root, v, c); });
  return err ? err : c.err;
}

template <class T>
errors::error ReadBson(const bson_t* doc, T& v, std::vector<std::string>* unreadable = nullptr) {
  static_assert(Record<T> || IsMap<T>, "only records and maps are documents");
  Ctx c;
  c.json = false;
  c.lenient = unreadable != nullptr;
  c.unreadable = unreadable;
  auto err = BsonRoot(doc, [&](const Node& root) { Get(root, v, c); });
  return err ? err : c.err;
}

// ---- equality ----

template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (Record<T>) {
    // The qualified call turns off argument-dependent lookup, so a DeepEqual in the record's own
    // namespace cannot be picked.
    return T::fields.Apply([&](const auto&... f) { return (detail::DeepEqual(a.*(f.member), b.*(f.member)) && ...); });
  } else if constexpr (IsOptional<T>) {
    return a.has_value() == b.has_value() && (!a || detail::DeepEqual(*a, *b));
  } else if constexpr (IsList<T>) {
    if constexpr (IsOptList<T>) {
      if (a.given() != b.given()) return false;
    }
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!detail::DeepEqual<typename T::value_type>(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsMap<T>) {
    if (a.size() != b.size()) return false;
    // Walking both in step needs maps whose order depends only on their keys, as std::map's does.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !detail::DeepEqual(ia->second, ib->second)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

}  // namespace kova::shared::record::detail
