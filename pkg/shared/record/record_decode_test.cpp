/*
 * Covers reading JSON, and in places BSON, into records that may already hold values. Strict reads
 * match keys, merge into what is there and report a value of the wrong kind while still setting
 * the other fields; lenient reads empty the unreadable fields and list them instead. Malformed
 * JSON fails both ways. Most of the tests are tables: each row is read into a fresh record, which
 * is compared with an expected record, error text or list of keys.
 */
#include "pkg/shared/record/record_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kova::shared::record {
namespace {

using namespace std::chrono;
using namespace samples;

// Two keys differ only in case, so a test can tell an exact match from a loose one.
struct Keys {
  std::string Lower;
  std::string Upper;
  std::string Other;
  static constexpr auto fields = Fields(F<&Keys::Lower>("id"), F<&Keys::Upper>("ID"), F<&Keys::Other>("userName"));
};

TEST(Decode, KeysMatchWithoutCaseExactFirst) {
  struct Case {
    std::string_view json;
    Keys want;
  };
  // An exact key wins, so "ID" reaches Upper. "Id" matches neither exactly and goes to Lower, the
  // first declared. When two keys reach one field, as userName and username do, the later value
  // stays. Unknown keys are ignored.
  for (const auto& c : std::vector<Case>{{R"({"ID":"x"})", {"", "x", ""}},
                                         {R"({"id":"x"})", {"x", "", ""}},
                                         {R"({"Id":"x"})", {"x", "", ""}},
                                         {R"({"USERNAME":"u","unknown":5})", {"", "", "u"}},
                                         {R"({"userName":"a","username":"b"})", {"", "", "b"}}}) {
    Keys k;
    ASSERT_EQ(FromJson(c.json, k), nullptr) << c.json;
    EXPECT_TRUE(Equal(k, c.want)) << c.json << " -> " << *ToJson(k);
  }
}

// Every field starts with a value that is not empty, so that keeping, clearing and replacing give
// different results.
struct Target {
  std::string Name = "name";
  std::int64_t Count = 5;
  Time At = Time{} + hours(1);
  std::optional<std::string> Maybe = "m";
  std::vector<Card> Cards = {Card{"f1", 1, "w1"}, Card{"f2", 2, "w2"}};
  std::map<std::string, std::int64_t> Counts = {{"a", 1}, {"b", 2}};
  Card Main = Card{"mf", 9, "mw"};
  Bytes Blob = {1, 2};
  Any Extra = Any(3);
  static constexpr auto fields =
      Fields(F<&Target::Name>("name"), F<&Target::Count>("count"), F<&Target::At>("at"), F<&Target::Maybe>("maybe"),
             F<&Target::Cards>("cards"), F<&Target::Counts>("counts"), F<&Target::Main>("main"),
             F<&Target::Blob>("blob"), F<&Target::Extra>("extra"));
};

TEST(Decode, OverlayRules) {
  struct Case {
    const char* what;
    std::string_view json;
    std::function<void(Target&)> change;  // applied to a default Target to make the expected one
  };
  // null leaves texts, numbers, times and records as they were, but empties the kinds that have an
  // empty state of their own: optionals, lists, maps, bytes and Any.
  const std::vector<Case> cases = {
      {"absent keys keep everything", R"({})", [](Target&) {}},
      {"null keeps a text", R"({"name":null})", [](Target&) {}},
      {"null keeps a number and a time", R"({"count":null,"at":null})", [](Target&) {}},
      {"null keeps a record", R"({"main":null})", [](Target&) {}},
      {"null resets an optional", R"({"maybe":null})", [](Target& t) { t.Maybe.reset(); }},
      {"null empties a list", R"({"cards":null})", [](Target& t) { t.Cards.clear(); }},
      {"null empties a map", R"({"counts":null})", [](Target& t) { t.Counts.clear(); }},
      {"null empties bytes", R"({"blob":null})", [](Target& t) { t.Blob.clear(); }},
      {"null clears any", R"({"extra":null})", [](Target& t) { t.Extra = Any(); }},
      {"a record is read onto the existing one", R"({"main":{"cardID":4}})", [](Target& t) { t.Main.CardID = 4; }},
      {"a shorter list keeps leading elements and merges them", R"({"cards":[{"cardID":7}]})",
       [](Target& t) {
         // The first card keeps "f1" and "w1" and only its number changes from 1 to 7; the second
         // card is dropped.
         t.Cards.resize(1);
         t.Cards[0].CardID = 7;
       }},
      {"a longer list adds fresh elements", R"({"cards":[{},{},{"formatID":"f3"}]})",
       [](Target& t) {
         // The two {} elements leave the existing cards untouched, and the third starts from an
         // empty card rather than from a copy of another.
         t.Cards.push_back(Card{"f3", std::nullopt, ""});
       }},
      {"an empty list empties", R"({"cards":[]})", [](Target& t) { t.Cards.clear(); }},
      {"a map gains and overwrites entries", R"({"counts":{"b":20,"c":3}})",
       [](Target& t) {
         // Entry "a" is not mentioned and stays, so a map is merged where a list is cut to the
         // length given.
         t.Counts["b"] = 20;
         t.Counts["c"] = 3;
       }},
      {"values replace",
       R"({"name":"n2","count":-1,"at":"2021-03-04T00:00:00Z","maybe":"x","blob":"AA==","extra":[1]})",
       [](Target& t) {
         t.Name = "n2";
         t.Count = -1;
         t.At = At(2021y / 3 / 4);
         t.Maybe = "x";
         // "AA==" is a single zero byte, which replaces both old bytes.
         t.Blob = {0};
         t.Extra = Any::Array({Any(1)});
       }},
  };
  for (const auto& c : cases) {
    Target got;
    ASSERT_EQ(FromJson(c.json, got), nullptr) << c.what;
    Target want;
    // The expected record starts from the same defaults as the one read, so each row states just
    // its difference.
    c.change(want);
    EXPECT_TRUE(Equal(got, want)) << c.what << ": " << *ToJson(got);
  }
}

TEST(Decode, OptionalRecordIsCreatedAndMerged) {
  Everything e;
  ASSERT_EQ(FromJson(R"({"maybeCard":{"cardID":3}})", e), nullptr);
  ASSERT_TRUE(e.MaybeCard.has_value());
  EXPECT_EQ(e.MaybeCard->CardID, 3u);
  // The second read finds a card already there and merges into it, so the number 3 from the first
  // read must survive.
  ASSERT_EQ(FromJson(R"({"maybeCard":{"formatID":"f"}})", e), nullptr);
  EXPECT_EQ(e.MaybeCard->CardID, 3u);
  EXPECT_EQ(e.MaybeCard->FormatID, "f");
}

TEST(Decode, IntegerRanges) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // Each refused bound is one past what the field holds, such as 256 for a byte. 1.5 and 1e3 are
  // both refused for an integer, the latter although its value is whole: a fraction or exponent in
  // the text is enough. A double does accept a whole number.
  for (const auto& c : std::vector<Case>{{R"({"unsigned":18446744073709551615})", true},
                                         {R"({"unsigned":18446744073709551616})", false},
                                         {R"({"unsigned":-1})", false},
                                         {R"({"big":-9223372036854775808})", true},
                                         {R"({"big":9223372036854775808})", false},
                                         {R"({"small":2147483648})", false},
                                         {R"({"byte":255})", true},
                                         {R"({"byte":256})", false},
                                         {R"({"big":1.5})", false},
                                         {R"({"big":1e3})", false},
                                         {R"({"ratio":3})", true},
                                         {R"({"type":1})", true}}) {
    Everything e;
    EXPECT_EQ(FromJson(c.json, e) == nullptr, c.ok) << c.json;
  }
  Everything e;
  ASSERT_EQ(FromJson(R"({"unsigned":18446744073709551615,"big":-9223372036854775808})", e), nullptr);
  EXPECT_EQ(e.Unsigned, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.Big, std::numeric_limits<std::int64_t>::min());
  // The largest unsigned value does not fit BSON's signed 64-bit integer, yet it must come back
  // unchanged from a document.
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back.Unsigned, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(back.Big, std::numeric_limits<std::int64_t>::min());
}

TEST(Decode, WrongKindFailsAfterSettingTheRest) {
  Everything e;
  // Three values are of the wrong kind here: small, the second name and main.cardID. Only the
  // first is reported, and reading goes on so that id and flag are still set.
  auto err = FromJson(R"({"id":"x","small":"seven","names":["a",2,"c"],"main":{"cardID":true},"flag":true})", e);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "json: cannot unmarshal string into field Everything.small of type int32");
  EXPECT_EQ(e.ID, "x");
  EXPECT_TRUE(e.Flag);
  // The unreadable element keeps its place as an empty text, so the elements after it do not
  // shift.
  EXPECT_EQ(e.Names, (std::vector<std::string>{"a", "", "c"}));

  struct Case {
    std::string_view json, text;
  };
  // The message names the record that directly holds the field, so a bad number inside main is
  // reported as Card.cardID. A document of the wrong kind has no field to name and is reported
  // against the type.
  for (const auto& c : std::vector<Case>{
           {R"({"main":{"cardID":"1"}})", "json: cannot unmarshal string into field Card.cardID of type uint64"},
           {R"({"cards":{}})", "json: cannot unmarshal object into field Everything.cards of type list"},
           {R"({"at":"yesterday"})",
            "json: bad time for field Everything.at: parsing time \"yesterday\": not an RFC 3339 time"},
           {R"({"blob":"***"})",
            "json: bad bytes for field Everything.blob: illegal base64 data: length not a multiple of 4"},
           {R"([1])", "json: cannot unmarshal array into value of type Everything"}}) {
    Everything x;
    EXPECT_EQ(errors::Text(FromJson(c.json, x)), c.text) << c.json;
  }
}

struct Bounded {
  std::vector<std::string> IDs;
  List<std::string> Tags;
  // The bound is inclusive: three ids pass and a fourth is refused.
  static constexpr auto fields = Fields(F<&Bounded::IDs>("ids").max_items(3), F<&Bounded::Tags>("tags").max_items(2));
};

TEST(Decode, ListsOverTheirBoundAreRefusedUnread) {
  struct Case {
    std::string_view json;
    std::string_view failure;  // empty: decodes
  };
  // In the last row the third tag is also of the wrong kind, yet the error is about the count, so
  // the length is checked before any element is read.
  for (const auto& c :
       std::vector<Case>{{R"({"ids":["a","b","c"],"tags":["x","y"]})", ""},
                         {R"({"ids":[],"tags":null})", ""},
                         {R"({"ids":["a","b","c","d"]})", "json: field Bounded.ids holds more than 3 items"},
                         {R"({"tags":["x","y",1]})", "json: field Bounded.tags holds more than 2 items"}}) {
    Bounded b;
    EXPECT_EQ(errors::Text(FromJson(c.json, b)), c.failure) << c.json;
    // A refused list must be left empty, not cut to its first elements.
    if (!c.failure.empty()) {
      EXPECT_TRUE(b.IDs.empty() && b.Tags.empty()) << c.json;
    }
  }
  // BCON_NEW allocates the document, so the test has to destroy it. BSON keeps the same bound and
  // differs only in the prefix of its message.
  bson_t* doc = BCON_NEW("ids", "[", "a", "b", "c", "d", "]");
  Bounded b;
  EXPECT_EQ(errors::Text(FromBson(doc, b)), "bson: field Bounded.ids holds more than 3 items");
  bson_destroy(doc);
}

TEST(Decode, MalformedJsonChangesNothing) {
  // In each row that has an id it comes before the mistake, so an id left empty shows that the
  // whole text is checked before any field is set. The number 01 is malformed because JSON allows
  // no leading zero.
  for (std::string_view bad : {R"({"id":"x",)", R"({"id":"x"} trailing)", "", R"({"id":"x","small":01})"}) {
    Everything e;
    EXPECT_NE(FromJson(bad, e), nullptr) << bad;
    EXPECT_EQ(e.ID, "") << bad;
  }
}

// A record read leniently whatever the caller asks.
struct Reported {
  std::int64_t Number = 0;
  std::string Name;
  double Score = 0;
  Card Main;
  static constexpr bool lenient = true;
  static constexpr auto fields = Fields(F<&Reported::Number>("number"), F<&Reported::Name>("name"),
                                        F<&Reported::Score>("score"), F<&Reported::Main>("main"));
};

TEST(Decode, LenientReadLeavesUnreadableFieldsEmpty) {
  struct Case {
    std::string_view json;
    std::vector<std::string> unreadable;
  };
  // Nested fields are listed by a dotted path, and keys as the input spells them, hence "ID". One
  // bad element makes the whole list unreadable, so names ends up empty, unlike in a strict read.
  // The unreadable "ID" does not stop the later "id" from being set.
  for (const auto& c : std::vector<Case>{
           {R"({"id":"x","small":"seven","flag":true})", {"small"}},
           {R"({"id":"x","big":1.5,"flag":true})", {"big"}},
           {R"({"id":"x","big":1e30,"flag":true})", {"big"}},
           {R"({"id":"x","ratio":"fast","flag":true,"names":["a",2]})", {"ratio", "names"}},
           {R"({"id":"x","main":{"cardID":true,"formatID":"f"},"flag":true})", {"main.cardID"}},
           {R"({"id":"x","at":"yesterday","blob":"***","flag":true})", {"at", "blob"}},
           {R"({"ID":7,"id":"x","flag":true})", {"ID"}},
       }) {
    Everything e;
    // Preset so that a field left empty can be told from one left alone.
    e.Small = 3;
    e.Ratio = 2;
    std::vector<std::string> unreadable;
    ASSERT_EQ(FromJsonLenient(c.json, e, unreadable), nullptr) << c.json;
    EXPECT_EQ(unreadable, c.unreadable) << c.json;
    EXPECT_EQ(e.ID, "x") << c.json;
    EXPECT_TRUE(e.Flag) << c.json;
    EXPECT_EQ(e.Big, 0) << c.json;
    EXPECT_TRUE(e.Names.empty()) << c.json;
    EXPECT_FALSE(e.Main.CardID) << c.json;
    // Only the first listed key is looked at, so a row where small or ratio is unreadable must
    // list it first, and every row must list at least one key.
    EXPECT_EQ(e.Small, c.unreadable.front() == "small" ? 0 : 3) << "left empty, not as it was";
    EXPECT_EQ(e.Ratio, c.unreadable.front() == "ratio" ? 0 : 2) << "left empty, not as it was";
  }
  Everything e;
  std::vector<std::string> unreadable;
  EXPECT_NE(FromJsonLenient(R"({"id":"x",)", e, unreadable), nullptr) << "malformed JSON still fails";
  EXPECT_NE(FromJsonLenient(R"([1])", e, unreadable), nullptr) << "so does a document of another kind";

  // A record that declares itself lenient reads so through the plain calls too, JSON and BSON.
  Reported r;
  ASSERT_EQ(FromJson(R"({"number":"tx-1","name":42,"score":"high","main":{"cardID":"9"}})", r), nullptr);
  // All four values are of the wrong kind, and the read still succeeds with everything empty.
  EXPECT_TRUE(Equal(r, Reported{}));
  BsonDocument d;
  BSON_APPEND_UTF8(&d.doc, "number", "tx-2");
  BSON_APPEND_DOUBLE(&d.doc, "score", 0.5);
  BSON_APPEND_BOOL(&d.doc, "name", true);
  // The plain call succeeds without saying which fields it dropped; FromBsonLenient reads the same
  // document and gives their keys.
  ASSERT_EQ(FromBson(&d.doc, r), nullptr);
  EXPECT_EQ(r.Number, 0);
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Score, 0.5);
  ASSERT_EQ(FromBsonLenient(&d.doc, r, unreadable), nullptr);
  EXPECT_EQ(unreadable, (std::vector<std::string>{"number", "name"}));
}

}  // namespace
}  // namespace kova::shared::record
