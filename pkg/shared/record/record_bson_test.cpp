/*
 * Checks what records turn into as BSON and what comes back. The usual path fills a record, writes
 * it with ToBson into an empty document, reads that with FromBson into a fresh record and compares
 * the two. Where the stored form itself matters, libbson iterators or the document's extended JSON
 * look at it directly. Samples come from Full and At, so changing those values can break
 * expectations here. Later tests cover free-form values, subdocuments kept as raw bytes, and lists
 * that tell null from empty.
 */
#include "pkg/shared/record/record_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kova::shared::record {
namespace {

using namespace std::chrono;
using namespace samples;

TEST(Bson, EveryKindRoundTrips) {
  BsonDocument d;
  ASSERT_EQ(ToBson(Full(), &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  Everything want = Full();
  // JsonOnly has no place in the BSON form, so it comes back empty and the expected record must
  // drop it too.
  want.JsonOnly.clear();
  EXPECT_TRUE(Equal(back, want));
}

TEST(Bson, StoredTypes) {
  Everything e = Full();
  // A zero time still becomes a date, while an emptied Cards and an unset optional both become
  // null.
  e.At = Time{};
  e.Cards.clear();
  e.MaybeText.reset();
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  struct Case {
    const char* key;
    bson_type_t type;
  };
  for (const auto& c : std::vector<Case>{{"_id", BSON_TYPE_UTF8},
                                         {"small", BSON_TYPE_INT32},
                                         {"big", BSON_TYPE_INT64},
                                         {"unsigned", BSON_TYPE_INT64},
                                         {"byte", BSON_TYPE_INT32},
                                         {"type", BSON_TYPE_INT32},
                                         {"ratio", BSON_TYPE_DOUBLE},
                                         {"at", BSON_TYPE_DATE_TIME},
                                         {"blob", BSON_TYPE_BINARY},
                                         {"maybeText", BSON_TYPE_NULL},
                                         {"cards", BSON_TYPE_NULL},
                                         {"names", BSON_TYPE_ARRAY},
                                         {"main", BSON_TYPE_DOCUMENT},
                                         {"extra", BSON_TYPE_DOCUMENT},
                                         {"bsonOnly", BSON_TYPE_UTF8}}) {
    bson_iter_t it;
    // The iterator stands on an element only after a successful find, so a missing key must end
    // the test before its type is read.
    ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, c.key)) << c.key;
    EXPECT_EQ(bson_iter_type(&it), c.type) << c.key;
  }
  bson_iter_t it;
  EXPECT_FALSE(bson_iter_init_find(&it, &d.doc, "jsonOnly"));
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "unsigned"));
  // Full sets Unsigned to 2^64-1, whose 64 bits read as a signed number are -1.
  EXPECT_EQ(bson_iter_int64(&it), -1);
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "at"));
  // Year one begins 719162 days before 1970, and 719162 * 86400000 ms gives this value.
  EXPECT_EQ(bson_iter_date_time(&it), -62135596800000);
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "main"));
  bson_iter_t inner;
  ASSERT_TRUE(bson_iter_recurse(&it, &inner));
  // bson_iter_find compares case, so this pins the all-lowercase stored key, unlike the
  // wiegandData of the JSON form.
  ASSERT_TRUE(bson_iter_find(&inner, "wieganddata"));
}

TEST(Bson, TimesKeepMilliseconds) {
  Everything e;
  // This is 1 us before 1970. Rounding down to milliseconds gives -1 ms, which is 23:59:59.999;
  // cutting toward zero would give 0 and move the time into 1970.
  e.At = At(1969y / 12 / 31, 23h + 59min + 59s + 999ms + 999us);
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back.At, At(1969y / 12 / 31, 23h + 59min + 59s + 999ms));
  EXPECT_EQ(*ToJson(back.At), R"("1969-12-31T23:59:59.999Z")");
}

TEST(Bson, ReadsOtherNumberAndIdForms) {
  BsonDocument d;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1e2d3c4b5a697887960504");
  // An object id read into a text field becomes its 24 hex digits.
  BSON_APPEND_OID(&d.doc, "_id", &oid);
  BSON_APPEND_INT32(&d.doc, "big", 5);
  // Numbers may be stored in another width or kind than the field's: 4.0 fits an integer because
  // it has no fraction.
  BSON_APPEND_DOUBLE(&d.doc, "small", 4.0);
  BSON_APPEND_INT64(&d.doc, "ratio", 3);
  // The key matches whatever its case, and the error names the declared key, flag, rather than the
  // one stored.
  BSON_APPEND_UTF8(&d.doc, "FLAG", "not a bool");
  Everything e;
  auto err = FromBson(&d.doc, e);
  EXPECT_EQ(e.ID, "5f1e2d3c4b5a697887960504");
  EXPECT_EQ(e.Big, 5);
  EXPECT_EQ(e.Small, 4);
  EXPECT_EQ(e.Ratio, 3.0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "bson: cannot decode string into field Everything.flag of type bool");
}

TEST(AnyValue, RoundTripsThroughJsonAndBson) {
  Any v = Any::Object({{"text", Any("t")},
                       {"int", Any(-3)},
                       {"big", Any(std::numeric_limits<std::uint64_t>::max())},
                       {"real", Any(2.5)},
                       {"nested", Any::Object({{"ok", Any(false)}})},
                       {"list", Any::Array({Any(nullptr), Any(1)})}});
  Any fromJson;
  ASSERT_EQ(FromJson(*ToJson(v), fromJson), nullptr);
  EXPECT_EQ(fromJson, v);
  ASSERT_NE(fromJson.Find("nested"), nullptr);
  EXPECT_EQ(fromJson.Find("missing"), nullptr);

  // A time and bytes go through BSON only, because JSON writes both as strings and could not give
  // the same kinds back.
  std::map<std::string, Any> details = {{"at", Any(At(2021y / 3 / 4, 1s))}, {"n", Any(7)}, {"blob", Any(Bytes{1})}};
  BsonDocument d;
  ASSERT_EQ(ToBson(details, &d.doc), nullptr);
  std::map<std::string, Any> back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back, details);
  EXPECT_EQ(*ToJson(back), R"({"at":"2021-03-04T00:00:01Z","blob":"AQ==","n":7})");
}

struct Raw {
  BsonDoc Full;
  static constexpr auto fields = Fields(F<&Raw::Full>("fullDocument"));
};

TEST(RawDocument, KeptAsStoredBytes) {
  BsonDocument inner;
  BSON_APPEND_INT32(&inner.doc, "n", 1);
  BSON_APPEND_DATE_TIME(&inner.doc, "t", 1000);
  BsonDocument outer;
  BSON_APPEND_DOCUMENT(&outer.doc, "fullDocument", &inner.doc);
  Raw r;
  ASSERT_EQ(FromBson(&outer.doc, r), nullptr);
  // The sizes must agree first, or memcmp could read past the end of the kept bytes.
  ASSERT_EQ(r.Full.data.size(), inner.doc.len);
  EXPECT_EQ(std::memcmp(r.Full.data.data(), bson_get_data(&inner.doc), inner.doc.len), 0);
  BsonDocument again;
  ASSERT_EQ(ToBson(r, &again.doc), nullptr);
  EXPECT_TRUE(bson_equal(&again.doc, &outer.doc));
  // The kept document is written as relaxed extended JSON, spaces included; 1000 ms is one second
  // after the epoch.
  EXPECT_EQ(*ToJson(r), R"({"fullDocument":{ "n" : 1, "t" : { "$date" : "1970-01-01T00:00:01Z" } }})");
}

// Both members are List, which remembers whether it was given at all; a plain vector can only be
// empty.
struct Lists {
  List<std::string> Tags;
  List<Card> Cards;
  static constexpr auto fields = Fields(F<&Lists::Tags>("tags"), F<&Lists::Cards>("cards"));
};

// The JSON of a record's BSON form, to see what a document holds.
template <class R>
std::string StoredJson(const R& r) {
  bson_t doc = BSON_INITIALIZER;
  // An ASSERT_ macro returns without a value, so it cannot be used in a function that returns a
  // string.
  EXPECT_EQ(ToBson(r, &doc), nullptr);
  char* text = bson_as_relaxed_extended_json(&doc, nullptr);
  std::string out = text;
  // libbson allocated the text, so it is released with bson_free, after the copy into out.
  bson_free(text);
  bson_destroy(&doc);
  return out;
}

TEST(OptionalList, NeverGivenIsNullAndHeldEmptyIsAnArray) {
  Lists none;
  EXPECT_EQ(*ToJson(none), R"({"tags":null,"cards":null})");
  EXPECT_EQ(StoredJson(none), R"({ "tags" : null, "cards" : null })");
  Lists empty;
  // Assigning an empty vector and calling clear() both count as giving the list; only reset()
  // takes that back.
  empty.Tags = std::vector<std::string>{};
  empty.Cards.clear();
  EXPECT_EQ(*ToJson(empty), R"({"tags":[],"cards":[]})");
  EXPECT_EQ(StoredJson(empty), R"({ "tags" : [  ], "cards" : [  ] })");
  Lists filled;
  filled.Tags.push_back("a");
  EXPECT_EQ(*ToJson(filled), R"({"tags":["a"],"cards":null})");
  filled.Tags.reset();
  EXPECT_FALSE(filled.Tags.given());

  struct Case {
    std::string json;
    bool tags_given;
    std::size_t tags;
  };
  for (const Case& c : {Case{R"({"tags":null})", false, 0}, Case{R"({"tags":[]})", true, 0},
                        Case{R"({"tags":["x","y"]})", true, 2}, Case{R"({})", false, 0}}) {
    Lists read;
    ASSERT_EQ(FromJson(c.json, read), nullptr) << c.json;
    EXPECT_EQ(read.Tags.given(), c.tags_given) << c.json;
    EXPECT_EQ(read.Tags.size(), c.tags) << c.json;
    bson_t doc = BSON_INITIALIZER;
    ASSERT_EQ(ToBson(read, &doc), nullptr);
    Lists back;
    ASSERT_EQ(FromBson(&doc, back), nullptr);
    bson_destroy(&doc);
    EXPECT_TRUE(Equal(back, read)) << c.json << " survives a document";
  }
  Lists given;
  given.Tags.clear();
  EXPECT_FALSE(Equal(given, Lists{})) << "held empty and never given differ";
  Lists overlaid;
  overlaid.Tags = std::vector<std::string>{"old"};
  // Overlay lays its first argument over its second, so the given empty Tags replaces "old"
  // instead of being skipped as if absent.
  ASSERT_EQ(Overlay(given, overlaid), nullptr);
  EXPECT_TRUE(overlaid.Tags.given() && overlaid.Tags.empty()) << "an empty list laid over keeps it empty";
}

}  // namespace
}  // namespace kova::shared::record
