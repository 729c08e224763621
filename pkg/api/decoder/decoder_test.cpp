/*
 * Runs the decoder over tables of inputs and compares what comes out. The Schema tests fill a
 * ListQuery from query values, given directly or through a request; the Struct tests fill a Body
 * from JSON text or from a request body. In the two rule tables a success is compared as the JSON
 * of the whole record, so a field changed by mistake fails the case as well, and a failure must
 * carry the InternalError cause. Error texts are checked by fragment only.
 */
#include "pkg/api/decoder/decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::api::decoder {
namespace {

// Embedded in ListQuery, so its keys stand beside ListQuery's own, both in the query ("page=2",
// with no prefix) and in the JSON ("Page":2 at the top level).
struct Paging {
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&Paging::Page>("Page").query("page"), rec::F<&Paging::Size>("Size").query("size"));
};

// Has a field for each way a query value is converted. Byte is narrower than 64 bits and so needs
// the range check after parsing, Mask needs the full unsigned range, and the optionals show
// whether a key was present.
struct ListQuery {
  Paging Pages;
  std::string Search;
  std::optional<bool> IsAdmin;
  std::optional<std::string> Role;
  std::vector<std::string> IDs;
  std::optional<rec::Time> From;
  std::uint8_t Byte = 0;
  std::uint64_t Mask = 0;
  double Score = 0;
  // Has a JSON key but no query key: the decoder skips it, and a query key "Hidden" counts as
  // unknown.
  std::string Hidden;
  static constexpr auto fields = rec::Fields(
      rec::E<&ListQuery::Pages>(), rec::F<&ListQuery::Search>("Search").query("search"),
      rec::F<&ListQuery::IsAdmin>("IsAdmin").query("isAdmin"), rec::F<&ListQuery::Role>("Role").query("role"),
      rec::F<&ListQuery::IDs>("IDs").query("ids"), rec::F<&ListQuery::From>("From").query("from"),
      rec::F<&ListQuery::Byte>("Byte").query("byte"), rec::F<&ListQuery::Mask>("Mask").query("mask"),
      rec::F<&ListQuery::Score>("Score").query("score"), rec::F<&ListQuery::Hidden>("Hidden"));
};

// The JSON of a ListQuery that nothing was written to: unset optionals print as null and the list
// as []. The expected texts follow the order in `fields`, so adding or moving a field there means
// changing them too.
constexpr const char* kUntouched =
    R"({"Page":0,"Size":0,"Search":"","IsAdmin":null,"Role":null,"IDs":[],"From":null,"Byte":0,"Mask":0,)"
    R"("Score":0,"Hidden":""})";

// When `want` is null, `failure` is a fragment that the error text must contain; a failing case
// that leaves it empty would match any text.
struct QueryCase {
  const char* name;
  Values query;
  const char* want;  // the record's JSON after decoding; null when decoding fails
  const char* failure = "";
};

TEST(Schema, QueryRules) {
  // The numbers sit on the edges. 255 fits the uint8 and 256 does not: it parses as a 64-bit value
  // and then fails the narrowing check. 9223372036854775808 is one above the largest int64, so the
  // parse itself already fails. The time 10:20:30.5 at +01:00 is expected in UTC, as 09:20:30.5Z.
  // The last case has two bad values and expects both in one text, joined by "; " in field order,
  // since decoding goes on after a failure.
  const QueryCase cases[] = {
      {"nothing given", {}, kUntouched},
      {"embedded paging and text",
       {{"page", {"2"}}, {"size", {"+50"}}, {"search", {"a b"}}},
       R"({"Page":2,"Size":50,"Search":"a b","IsAdmin":null,"Role":null,"IDs":[],"From":null,"Byte":0,"Mask":0,)"
       R"("Score":0,"Hidden":""})"},
      {"list takes every value in order, single field the last",
       {{"ids", {"b", "", "a"}}, {"search", {"first", "last"}}},
       R"({"Page":0,"Size":0,"Search":"last","IsAdmin":null,"Role":null,"IDs":["b","","a"],"From":null,"Byte":0,)"
       R"("Mask":0,"Score":0,"Hidden":""})"},
      {"empty value still sets optionals",
       {{"role", {""}}, {"isAdmin", {""}}, {"page", {""}}},
       R"({"Page":0,"Size":0,"Search":"","IsAdmin":false,"Role":"","IDs":[],"From":null,"Byte":0,"Mask":0,)"
       R"("Score":0,"Hidden":""})"},
      {"booleans, times, unsigned and floats",
       {{"isAdmin", {"True"}},
        {"from", {"2024-03-01T10:20:30.5+01:00"}},
        {"byte", {"255"}},
        {"mask", {"18446744073709551615"}},
        {"score", {"-1.25"}}},
       R"({"Page":0,"Size":0,"Search":"","IsAdmin":true,"Role":null,"IDs":[],"From":"2024-03-01T09:20:30.5Z",)"
       R"("Byte":255,"Mask":18446744073709551615,"Score":-1.25,"Hidden":""})"},
      {"field without query key is not read", {{"Hidden", {"x"}}, {"hidden", {"x"}}}, kUntouched},
      {"unknown keys are skipped", {{"other", {"1"}}}, kUntouched},
      {"not a number", {{"page", {"two"}}}, nullptr, R"(query key "page": "two" is not a whole number)"},
      {"fraction into a whole number", {{"size", {"1.5"}}}, nullptr, "is not a whole number"},
      {"beyond int64", {{"page", {"9223372036854775808"}}}, nullptr, "is out of range"},
      {"beyond uint8", {{"byte", {"256"}}}, nullptr, "is out of range"},
      {"negative unsigned", {{"mask", {"-1"}}}, nullptr, "is not an unsigned whole number"},
      {"bad truth value", {{"isAdmin", {"yes"}}}, nullptr, "is not a truth value"},
      {"not RFC 3339", {{"from", {"2024-03-01"}}}, nullptr, "is not an RFC 3339 time"},
      {"bad float", {{"score", {"1e999"}}}, nullptr, "is not a number"},
      {"bad list item",
       {{"ids", {"a"}}, {"page", {"x"}}, {"size", {"y"}}},
       nullptr,
       R"("page": "x" is not a whole number; query key "size": "y")"},
  };
  // Unknown keys are ignored here because some cases send keys that no field reads and still
  // expect success; UnknownKeysFailUnlessIgnored covers the strict setting.
  const auto decoder = New({.ignore_unknown_keys = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, since a decoding leaves fields without a key as they were and
    // values would carry over from the case before.
    ListQuery q;
    auto err = decoder->Schema(q, c.query);
    if (c.want) {
      ASSERT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(*rec::ToJson(q), c.want);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
      EXPECT_NE(errors::Text(err).find(c.failure), std::string::npos) << errors::Text(err);
    }
  }
}

// Unknown keys are judged in Finish, after the fields have been visited, so a decoding that fails
// for "zzz" has already read "page". The second decoding goes onto the same record and must
// succeed with the same query.
TEST(Schema, UnknownKeysFailUnlessIgnored) {
  const Values query{{"page", {"1"}}, {"zzz", {"1"}}};
  ListQuery q;
  auto err = New()->Schema(q, query);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
  EXPECT_NE(errors::Text(err).find(R"(unknown query key "zzz")"), std::string::npos);
  EXPECT_EQ(New({.ignore_unknown_keys = true})->Schema(q, query), nullptr);
  EXPECT_EQ(q.Pages.Page, 1);
}

// Checks unescaping as well: "a+b%26c" becomes "a b&c", so a plus is a space, and an escaped
// ampersand belongs to the value instead of starting a new key.
TEST(Schema, ReadsTheRequestQuery) {
  server::http::Request r("GET", "/api/users?search=a+b%26c&page=3");
  r.raw_query = "search=a+b%26c&page=3";
  ListQuery q;
  ASSERT_EQ(New()->Schema(q, r), nullptr);
  EXPECT_EQ(q.Search, "a b&c");
  EXPECT_EQ(q.Pages.Page, 3);
}

// The target of the body tests. Its JSON keys are lower case while the members are not, so the
// keys in the bodies are matched against the names given in `fields`.
struct Body {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
  static constexpr auto fields =
      rec::Fields(rec::F<&Body::Name>("name"), rec::F<&Body::Count>("count"), rec::F<&Body::Tags>("tags"));
};

struct BodyCase {
  const char* name;
  const char* body;
  const char* want;  // JSON of the record after decoding, which starts as {"name":"old","count":7,"tags":["t"]}
};

// A null `want` means that decoding must fail. Text after the first complete value does not count
// as a failure: in {"count":1} {"count":2} trailing, the count is 1 and the rest is not read.
TEST(Struct, BodyRules) {
  const BodyCase cases[] = {
      {"members by key", R"({"name":"n","count":2,"tags":[]})", R"({"name":"n","count":2,"tags":[]})"},
      {"absent members keep fields", R"({})", R"({"name":"old","count":7,"tags":["t"]})"},
      {"unknown members ignored", R"({"other":{"deep":[1,2]},"count":3})", R"({"name":"old","count":3,"tags":["t"]})"},
      {"keys match without regard to case", R"({"NAME":"upper","Count":1})",
       R"({"name":"upper","count":1,"tags":["t"]})"},
      {"only the first value is read", R"( {"count":1} {"count":2} trailing)",
       R"({"name":"old","count":1,"tags":["t"]})"},
      {"null empties a list", R"({"tags":null})", R"({"name":"old","count":7,"tags":[]})"},
      {"empty body", "", nullptr},
      {"blank body", " \r\n\t", nullptr},
      {"cut short", R"({"name":"n")", nullptr},
      {"malformed", R"({name:1})", nullptr},
      {"wrong kind", R"({"count":"many"})", nullptr},
      {"not an object", R"([1,2])", nullptr},
  };
  const auto decoder = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with values that are not the defaults, so that a field kept because its key was
    // absent (count 7) can be told from one that was reset (count 0).
    Body b{"old", 7, {"t"}};
    auto err = decoder->Struct(c.body, b);
    if (c.want) {
      ASSERT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(*rec::ToJson(b), c.want);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
    }
  }
}

// Feeds a request body from a string, handing out the next piece on each read, as a connection
// would.
class TextSource final : public server::http::BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  errors::Result<std::size_t> Read(char* data, std::size_t size) override {
    // Copies at most `size` bytes from the current position and returns how many. The position
    // never passes the end of the text, which std::string::copy would answer with an exception; at
    // the end it copies nothing and returns 0.
    const auto n = text_.copy(data, size, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The first body is read under the request's default limit, the second under a limit of 4 bytes,
// which its 23 bytes exceed.
TEST(Struct, ReadsTheRequestBodyWithinItsLimit) {
  const auto decoder = New();
  server::http::Request ok("POST", "/x");
  ok.SetBodySource(std::make_unique<TextSource>(R"({"name":"from body"})"));
  Body b;
  ASSERT_EQ(decoder->Struct(ok, b), nullptr);
  EXPECT_EQ(b.Name, "from body");

  server::http::Request big("POST", "/x");
  big.SetBodySource(std::make_unique<TextSource>(R"({"name":"far too long"})"));
  big.SetBodyLimit(4);
  Body untouched;
  auto err = decoder->Struct(big, untouched);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
  // Reading fails before any JSON is decoded, so the record keeps its empty name.
  EXPECT_TRUE(untouched.Name.empty());
}

// `typed_decodes` is the result expected with typed_json on; with it off, each of these types must
// decode.
struct TypeCase {
  const char* content_type;  // null: none sent
  bool typed_decodes;
};

// With typed JSON (the browsers' listener) only a JSON content type is decoded; without it the
// body is decoded whatever its type (the terminals' listener).
TEST(Struct, TypedJsonTakesOnlyJsonContentTypes) {
  // "application/jsonx" shows that a mere prefix is not enough, and "Application/JSON" that case
  // does not matter. The null entry sends no header, which typed decoding refuses too.
  const TypeCase cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/merge-patch+json", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonx", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    for (bool typed : {true, false}) {
      server::http::Request r("POST", "/x");
      if (c.content_type) r.headers.Set("Content-Type", c.content_type);
      r.SetBody(R"({"name":"n"})");
      Body b;
      auto err = New({.typed_json = typed})->Struct(r, b);
      // Decoding is expected when types are not checked or when the type is JSON. For "text/plain"
      // that gives false with typed_json on and true with it off.
      const bool decodes = !typed || c.typed_decodes;
      EXPECT_EQ(err == nullptr, decodes) << (c.content_type ? c.content_type : "none") << " typed=" << typed;
      // A refused body must also leave the record alone, so the name is checked in both outcomes.
      EXPECT_EQ(b.Name, decodes ? "n" : "");
    }
  }
}

}  // namespace
}  // namespace kova::api::decoder
