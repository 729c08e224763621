#pragma once
// Records: plain structs whose fields are declared once, in one table, from which JSON, BSON,
// equality, overlay, redaction and generic field walks are derived.
//
//   struct UserCard {
//     std::optional<std::string> FormatID;
//     std::optional<std::uint64_t> CardID;
//     std::string WiegandData;
//     static constexpr auto fields = record::Fields(
//         record::F<&UserCard::FormatID>("formatID").bson("formatid"),
//         record::F<&UserCard::CardID>("cardID").bson("cardid"),
//         record::F<&UserCard::WiegandData>("wiegandData").bson("wieganddata").omit_json());
//   };
//   struct User {
//     std::string ID;
//     std::string FirstName;
//     std::vector<UserCard> Cards;
//     std::vector<AuthData> AuthData;
//     record::Time CreatedAt;
//     static constexpr auto fields = record::Fields(
//         record::F<&User::ID>("id").bson("_id"),
//         record::F<&User::FirstName>("firstName").rule("max=50,regExpNotWhitespaces"),
//         record::F<&User::Cards>("cards").nullable(),
//         record::F<&User::AuthData>("authData").omit_json().secret(),
//         record::F<&User::CreatedAt>("createdAt"));
//   };
//   struct ListQuery {
//     Pagination Paging;   // its members are written and read at this level
//     std::string Search;
//     static constexpr auto fields = record::Fields(
//         record::E<&ListQuery::Paging>(),
//         record::F<&ListQuery::Search>("Search").query("search").no_bson());
//   };
//
//   auto text = record::ToJson(user);            // Result<std::string>
//   errors::error err = record::FromJson(body, user);
//   record::ToBson(user, doc);                   // appends to an initialised bson_t
//   record::FromBson(doc, user);
//
// Field kinds: std::string (or a type derived from it), bool, integers, enums, double, Time,
// Bytes, std::optional<T>, std::vector<T>, List<T> (a list that may be never given),
// std::map<std::string, T>, records, Any and BsonDoc.
// The field's name (for validation findings) is taken from the member itself.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

typedef struct _bson_t bson_t;

namespace kova::shared::record {

// A point in time. The default value is the zero time, written as 0001-01-01T00:00:00Z (BSON
// date -62135596800000) and read back as the default value. BSON keeps milliseconds.
using Time = std::chrono::system_clock::time_point;
// A byte string: BSON binary, Base64 text in JSON.
using Bytes = std::vector<std::uint8_t>;

// Per-field flags.
enum Flag : std::uint16_t {
  kOmitJson = 1,   // left out of JSON when empty (empty text/list/map, zero, false, absent)
  kOmitBson = 2,   // left out of BSON when empty (a zero time too)
  kNullable = 4,   // an empty list, map or byte string is written as null
  kSecret = 8,     // left out or masked in redacted JSON
  kEmbedded = 16,  // a nested record whose members stand at this level
};

// What a field declares, independent of its type. An empty key means "not in that form".
struct FieldInfo {
  std::string_view name;       // the member's name, e.g. "FirstName"
  std::string_view json_key;   // JSON key
  std::string_view bson_key;   // document key
  std::string_view rule_text;  // validation rule text, e.g. "required,min=1,max=50"
  std::string_view query_key;  // query-string key
  std::uint16_t flags = 0;
  std::uint32_t most_items = 0;  // a list of more items is refused when read; 0: no bound

  constexpr bool Has(Flag f) const { return (flags & f) != 0; }
};

namespace detail {
// The member's name ends the signature ("... [with auto M = &ns::R::Name]"; the return type is
// `auto` so that g++ adds no note of an alias after it). It is found from the end: scanning the
// whole signature cost every unit that includes records about a second.
template <auto M>
consteval auto MemberName() {
  std::size_t end = sizeof(__PRETTY_FUNCTION__) - 2;
  std::size_t begin = end;
  while (__PRETTY_FUNCTION__[begin - 1] != ':') --begin;
  return std::string_view(__PRETTY_FUNCTION__ + begin, end - begin);
}
template <class T>
consteval std::string_view TypeNameOf() {
  std::string_view s = __PRETTY_FUNCTION__;
  auto begin = s.find("T = ") + 4;
  auto end = s.find_first_of(";]", begin);
  return s.substr(begin, end - begin);
}
}  // namespace detail

// The qualified name of a type, e.g. "kova::dal::models::User".
template <class T>
constexpr std::string_view TypeName() {
  return detail::TypeNameOf<T>();
}

// One declared field of record R with member type T.
template <class R, class T>
struct Field : FieldInfo {
  using Record = R;
  using Type = T;
  T R::*member = nullptr;

  constexpr Field bson(std::string_view key) const {
    return With([&](Field& f) { f.bson_key = key; });
  }
  constexpr Field no_bson() const { return bson({}); }
  constexpr Field no_json() const {
    return With([](Field& f) { f.json_key = {}; });
  }
  constexpr Field rule(std::string_view text) const {
    return With([&](Field& f) { f.rule_text = text; });
  }
  constexpr Field query(std::string_view key) const {
    return With([&](Field& f) { f.query_key = key; });
  }
  constexpr Field omit_json() const { return Set(kOmitJson); }
  constexpr Field omit_bson() const { return Set(kOmitBson); }
  constexpr Field omitempty() const { return Set(kOmitJson | kOmitBson); }
  constexpr Field nullable() const { return Set(kNullable); }
  constexpr Field secret() const { return Set(kSecret); }
  constexpr Field max_items(std::uint32_t n) const {
    return With([&](Field& f) { f.most_items = n; });
  }

 private:
  template <class Fn>
  constexpr Field With(Fn fn) const {
    Field f = *this;
    fn(f);
    return f;
  }
  constexpr Field Set(int flag) const {
    return With([&](Field& f) { f.flags = static_cast<std::uint16_t>(f.flags | flag); });
  }
};

namespace detail {
// The field type of a member pointer, found without instantiating a lambda per member.
template <class P>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Field = record::Field<R, T>;
};
}  // namespace detail

// A field under JSON key `json`; the document key is the same unless changed with bson().
template <auto M>
constexpr auto F(std::string_view json) {
  typename detail::MemberOf<decltype(M)>::Field f;
  f.name = detail::MemberName<M>();
  f.json_key = json;
  f.bson_key = json;
  f.member = M;
  return f;
}

// An embedded record: its members are written and read as members of the enclosing record.
template <auto M>
constexpr auto E() {
  auto f = F<M>({});
  f.flags = kEmbedded;
  return f;
}

namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Indices, class... Fs>
class FieldSlots;
template <std::size_t... I, class... Fs>
class FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
 public:
  constexpr explicit FieldSlots(const Fs&... fs) : FieldSlot<I, Fs>{fs}... {}
  template <class Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
  }
  template <std::size_t N>
  constexpr const auto& Get() const {
    return Slot<N>(*this).field;
  }

 private:
  template <std::size_t N, class F>
  static constexpr const FieldSlot<N, F>& Slot(const FieldSlot<N, F>& s) {
    return s;
  }
};
}  // namespace detail

// The field table of a record: fn(fields...) with Apply, one field with Get<N>(). A flat table
// rather than a std::tuple, whose recursive layout costs every unit that includes a record.
template <class... Fs>
class FieldTable : public detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
 public:
  static constexpr std::size_t size = sizeof...(Fs);
  using detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...>::FieldSlots;
};

template <class... Fs>
constexpr auto Fields(Fs... fs) {
  return FieldTable<Fs...>(fs...);
}

// A record: a type with a static field table.
template <class T>
concept Record = requires {
  std::remove_cvref_t<decltype(T::fields)>::size;
};

// Any JSON value, kept as a small owned tree. Read from BSON, a date becomes a time, a binary
// value bytes, an object id its hex text; other BSON types read as null.
class Any {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Time, Bytes, Array, Object };
  struct Member;

  // Defined below, once Member is complete (clang needs it for the members' clean-up).
  Any() = default;
  Any(std::nullptr_t);
  Any(bool b);
  template <class I>
  requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Any(I i);
  Any(double d);
  Any(std::string s);
  Any(const char* s);
  Any(Time t);
  Any(Bytes b);
  static Any Array(std::vector<Any> items);
  static Any Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool AsBool() const { return int_ != 0; }
  std::int64_t AsInt() const { return int_; }
  std::uint64_t AsUint() const { return static_cast<std::uint64_t>(int_); }
  double AsDouble() const { return double_; }
  const std::string& AsString() const { return text_; }  // also the bytes of Kind::Bytes
  Time AsTime() const { return Time(Time::duration(int_)); }
  const std::vector<Any>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // The member with this key, or null.
  const Any* Find(std::string_view key) const;

  friend bool operator==(const Any& a, const Any& b);

 private:
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<Any> items_;
  std::vector<Member> members_;
};

struct Any::Member {
  std::string key;
  Any value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Any::Any(std::nullptr_t) {}
inline Any::Any(bool b) : kind_(Kind::Bool), int_(b) {}
template <class I>
requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Any::Any(I i)
    : kind_(std::is_signed_v<I> || i <= INT64_MAX ? Kind::Int : Kind::Uint), int_(static_cast<std::int64_t>(i)) {}
inline Any::Any(double d) : kind_(Kind::Double), double_(d) {}
inline Any::Any(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
inline Any::Any(const char* s) : Any(std::string(s)) {}
inline Any::Any(Time t) : kind_(Kind::Time), int_(t.time_since_epoch().count()) {}
inline Any::Any(Bytes b) : kind_(Kind::Bytes), text_(b.begin(), b.end()) {}

// An embedded document kept as raw BSON bytes (as read, written back unchanged); in JSON its
// relaxed extended JSON form.
struct BsonDoc {
  Bytes data;  // a whole BSON document; empty means none (null)
  bool array = false;
  friend bool operator==(const BsonDoc&, const BsonDoc&) = default;
};

// A list that tells a list never given (written as null) from one held empty (written as []).
// A default list is never given; one made or assigned from items, read from an array, cleared
// or holding items is given. `reset` makes it never given again.
template <class T>
class List : public std::vector<T> {
  using Base = std::vector<T>;

 public:
  List() = default;
  List(Base items) : Base(std::move(items)), given_(true) {}  // NOLINT: implicit by design
  List(std::initializer_list<T> items) : Base(items), given_(true) {}
  List& operator=(Base items) {
    Base::operator=(std::move(items));
    given_ = true;
    return *this;
  }
  List& operator=(std::initializer_list<T> items) {
    Base::operator=(items);
    given_ = true;
    return *this;
  }
  bool given() const { return given_ || !this->empty(); }
  // Empties the list and keeps it given.
  void clear() {
    Base::clear();
    given_ = true;
  }
  void reset() {
    Base::clear();
    given_ = false;
  }
  friend bool operator==(const List& a, const List& b) {
    return a.given() == b.given() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool given_ = false;
};

// Kind traits for code that walks fields generically.
template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsListT : std::false_type {};
template <class T, class A>
struct IsListT<std::vector<T, A>> : std::true_type {};
template <>
struct IsListT<Bytes> : std::false_type {};
template <class T>
struct IsListT<List<T>> : std::true_type {};
template <class T>
struct IsOptListT : std::false_type {};
template <class T>
struct IsOptListT<List<T>> : std::true_type {};
template <class T>
struct IsMapT : std::false_type {};
template <class T, class C, class A>
struct IsMapT<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool IsOptional = IsOptionalT<T>::value;
template <class T>
inline constexpr bool IsList = IsListT<T>::value;
template <class T>
inline constexpr bool IsOptList = IsOptListT<T>::value;
template <class T>
inline constexpr bool IsMap = IsMapT<T>::value;
template <class T>
inline constexpr bool IsText = std::is_base_of_v<std::string, T>;
template <class T>
inline constexpr bool IsTime = std::is_same_v<T, Time>;
template <class T>
inline constexpr bool IsBytes = std::is_same_v<T, Bytes>;
template <class T>
inline constexpr bool IsAny = std::is_same_v<T, Any>;
template <class T>
inline constexpr bool IsNumber = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

// Redaction of secret fields in JSON.
struct Redaction {
  bool on = false;
  std::string_view mask;  // empty: secret members are left out; else written as this text
};

}  // namespace kova::shared::record

#include "pkg/shared/record/codec.h"

namespace kova::shared::record {

// Calls fn(const FieldInfo&, value&) for every field of r in declaration order; an embedded
// record comes as one field with kEmbedded set (walk it with Visit again).
template <Record R, class Fn>
void Visit(R& r, Fn&& fn) {
  R::fields.Apply([&](const auto&... f) { (fn(static_cast<const FieldInfo&>(f), r.*(f.member)), ...); });
}
template <Record R, class Fn>
void Visit(const R& r, Fn&& fn) {
  R::fields.Apply([&](const auto&... f) { (fn(static_cast<const FieldInfo&>(f), r.*(f.member)), ...); });
}

// Compact JSON of any supported value: members in declaration order, "<", ">" and "&" escaped.
// Fails only for a number without a JSON form (NaN, infinities).
template <class T>
errors::Result<std::string> ToJson(const T& value, Redaction redaction = {}) {
  std::string out;
  if (auto err = detail::WriteJson(out, value, redaction)) return err;
  return out;
}
// Appends the JSON of `value` to `out`.
template <class T>
errors::error AppendJson(std::string& out, const T& value, Redaction redaction = {}) {
  return detail::WriteJson(out, value, redaction);
}
// JSON with secret fields left out (empty mask) or written as the mask text.
template <class T>
errors::Result<std::string> ToRedactedJson(const T& value, std::string_view mask = {}) {
  return ToJson(value, Redaction{true, mask});
}

// Reads JSON onto `value`: keys match without regard to case (an exact match first), unknown
// keys are ignored, absent keys keep fields, null empties lists, maps and optionals. A value of
// the wrong kind gives an error after the other fields are set; malformed JSON changes nothing.
template <class T>
errors::error FromJson(std::string_view text, T& value) {
  return detail::ReadJson(text, value);
}

// Reads as FromJson, except that a field whose value cannot be read as its type is left empty
// and its key added to `unreadable` (nested ones as "outer.inner") instead of failing the read;
// malformed JSON still fails. A record that declares `static constexpr bool lenient = true;` is
// always read this way by FromJson and FromBson, without the report.
template <class T>
errors::error FromJsonLenient(std::string_view text, T& value, std::vector<std::string>& unreadable) {
  return detail::ReadJson(text, value, &unreadable);
}

// Appends the fields of a record (or entries of a map) to an initialised document.
template <class T>
errors::error ToBson(const T& value, bson_t* doc) {
  return detail::WriteBson(doc, value);
}
// Appends one value under a key (for filters and updates).
template <class T>
errors::error AppendBson(bson_t* doc, std::string_view key, const T& value) {
  return detail::AppendBsonValue(doc, key, value);
}
// Reads a document onto a record or map, by the same rules as FromJson.
template <class T>
errors::error FromBson(const bson_t* doc, T& value) {
  return detail::ReadBson(doc, value);
}
// Reads a document as FromJsonLenient reads JSON.
template <class T>
errors::error FromBsonLenient(const bson_t* doc, T& value, std::vector<std::string>& unreadable) {
  return detail::ReadBson(doc, value, &unreadable);
}

// Field-by-field equality (lists and maps element by element).
template <class T>
bool Equal(const T& a, const T& b) {
  return detail::DeepEqual(a, b);
}

// Writes `src` as JSON and reads it onto `dst`.
template <class S, class D>
errors::error Overlay(const S& src, D& dst) {
  std::string text;
  if (auto err = detail::WriteJson(text, src, {})) return err;
  return detail::ReadJson(text, dst);
}

// RFC 3339 text of a time in UTC ("Z"), fraction only when not zero.
std::string FormatTime(Time t);
// Reads an RFC 3339 time with "Z" or an offset.
errors::Result<Time> ParseTime(std::string_view text);
// Standard Base64 with padding.
std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
errors::Result<Bytes> DecodeBase64(std::string_view text);

}  // namespace kova::shared::record

namespace kova::shared::record {

// The records that name their own unit (KOVA_RECORD_INSTANCE), with their declared fields.
struct RecordFields {
  std::string_view type;  // the qualified type name
  std::vector<FieldInfo> fields;
};
const std::vector<RecordFields>& Registered();

namespace detail {
bool Register(RecordFields record);

template <Record R>
const bool kRegistered = Register(RecordFields{
    TypeName<R>(), R::fields.Apply([](const auto&... f) { return std::vector<FieldInfo>{f...}; })});
}  // namespace detail

}  // namespace kova::shared::record

// A record's codecs (JSON and BSON, writing and reading) and its entry in Registered() are
// compiled once, in the record's own unit: its header names it after its namespace with
// KOVA_RECORD_EXTERN(ns::R) and its .cpp file with KOVA_RECORD_INSTANCE(ns::R). Units that encode
// or decode it then only call them; a unit that includes the header links the entry in.
// KOVA_RECORD_EXTERNS(ns, A, B, ...) and KOVA_RECORD_INSTANCES(ns, A, B, ...) name a namespace's
// records in one call.
// NOLINTBEGIN(bugprone-macro-parentheses): R is a type.
#define KOVA_RECORD_CODECS_(KIND, R)                                                                               \
  KIND template void ::kova::shared::record::detail::PutMembers<::kova::shared::record::detail::JsonWriter, R>(    \
      ::kova::shared::record::detail::JsonWriter&, const R&);                                                      \
  KIND template void ::kova::shared::record::detail::PutMembers<::kova::shared::record::detail::BsonWriter, R>(    \
      ::kova::shared::record::detail::BsonWriter&, const R&);                                                      \
  KIND template const bool ::kova::shared::record::detail::kRegistered<R>;                                         \
  KIND template void ::kova::shared::record::detail::GetRecord<R>(const ::kova::shared::record::detail::Node&, R&, \
                                                                  ::kova::shared::record::detail::Ctx&)
#define KOVA_RECORD_CAT2_(a, b) a##b
#define KOVA_RECORD_CAT_(a, b) KOVA_RECORD_CAT2_(a, b)
#define KOVA_RECORD_EXTERN(R)                                                                     \
  KOVA_RECORD_CODECS_(extern, R);                                                                 \
  [[gnu::used]] static const bool* const KOVA_RECORD_CAT_(kova_record_registered_, __COUNTER__) = \
      &::kova::shared::record::detail::kRegistered<R>
#define KOVA_RECORD_INSTANCE(R) KOVA_RECORD_CODECS_(, R)
#define KOVA_RECORD_PARENS_ ()
#define KOVA_RECORD_EXPAND_(...) KOVA_RECORD_EXPAND3_(KOVA_RECORD_EXPAND3_(KOVA_RECORD_EXPAND3_(__VA_ARGS__)))
#define KOVA_RECORD_EXPAND3_(...) KOVA_RECORD_EXPAND2_(KOVA_RECORD_EXPAND2_(KOVA_RECORD_EXPAND2_(__VA_ARGS__)))
#define KOVA_RECORD_EXPAND2_(...) KOVA_RECORD_EXPAND1_(KOVA_RECORD_EXPAND1_(KOVA_RECORD_EXPAND1_(__VA_ARGS__)))
#define KOVA_RECORD_EXPAND1_(...) KOVA_RECORD_EXPAND0_(KOVA_RECORD_EXPAND0_(KOVA_RECORD_EXPAND0_(__VA_ARGS__)))
#define KOVA_RECORD_EXPAND0_(...) __VA_ARGS__
#define KOVA_RECORD_EACH_(M, NS, ...) __VA_OPT__(KOVA_RECORD_EXPAND_(KOVA_RECORD_EACH_STEP_(M, NS, __VA_ARGS__)))
#define KOVA_RECORD_EACH_STEP_(M, NS, R, ...) \
  M(NS::R) __VA_OPT__(; KOVA_RECORD_EACH_AGAIN_ KOVA_RECORD_PARENS_(M, NS, __VA_ARGS__))
#define KOVA_RECORD_EACH_AGAIN_() KOVA_RECORD_EACH_STEP_
#define KOVA_RECORD_EXTERNS(NS, ...) KOVA_RECORD_EACH_(KOVA_RECORD_EXTERN, NS, __VA_ARGS__)
#define KOVA_RECORD_INSTANCES(NS, ...) KOVA_RECORD_EACH_(KOVA_RECORD_INSTANCE, NS, __VA_ARGS__)
// NOLINTEND(bugprone-macro-parentheses)
