/*
 * Tests filters and pipelines by the exact documents they produce, without a database. Expected
 * JSON is parsed and printed again in canonical form, and the built document is printed the same
 * way, so key order and BSON types count while spacing doesn't. Regular-expression keys are
 * renamed on both sides first. The main test is a table of clause lists with the document each
 * should give; smaller tests cover reuse of clauses, escaping, number parsing and the "$group"
 * pipelines.
 */
#include "pkg/dal/queries/filter/filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace kova::dal::queries::filter {
namespace {

// libbson's JSON reader would turn {"$regex": .., "$options": ..} into a regular-expression value,
// while filters carry the operator document: both sides rename the two keys before comparing.
std::string Rename(std::string s) {
  for (auto [from, to] : {std::pair{"\"$regex\"", "\"@regex\""}, std::pair{"\"$options\"", "\"@options\""}}) {
    // The search resumes at the replaced spot and still ends, because the new key starts with "@"
    // and can't match again.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, std::strlen(from), to);
  }
  return s;
}

// Reads the expected JSON into canonical form. A plain 42 becomes a 32-bit integer there, so a
// 64-bit one has to be written as {"$numberLong":"42"}.
std::string Canon(std::string_view json) {
  auto d = Doc::FromJson(Rename(std::string(json)));
  // A fatal ASSERT can't be used in a function that returns a value, so a parse failure is
  // reported here and an empty text is returned.
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

// Renaming works on the printed text, so the filter itself is still built with the real operator
// keys.
std::string Actual(const Filter& f) { return Rename(f.BsonM().CanonicalJson()); }

// Search fields around "transactionId", the one compared as a number.
constexpr std::string_view kSearch[] = {"userId", "transactionId", "userTemperature"};

// Runs the clause table. The order of the results matters: "$and" comes before "$or" whatever the
// order of the clauses, and inside each list the clauses keep the order they were given in.
TEST(Filters, ClauseListsGiveTheirDocuments) {
  using namespace std::chrono;
  const std::string empty;
  // A null pointer is a real value for Equal, which compares with null, but an absent one for
  // EqualNotEmpty, which skips it.
  const std::string* none = nullptr;
  // Passed by pointer, this false still counts as present: EqualNotEmpty looks only at whether the
  // pointer is null, not at what it refers to. The same holds for a pointer to an empty text.
  const bool no = false;
  // The milliseconds are not a round second, so a loss of precision in the bounds would show.
  const Time t{milliseconds(1700000000123)};
  std::map<std::string, std::string> noMap;
  // Each case names its clauses and the whole document they give. For example, Match("42") over
  // the three search fields yields one "$or" inside "$and": a regular expression for "userId", the
  // 64-bit number 42 for "transactionId", and a regular expression for "userTemperature". With
  // "4x" the middle alternative disappears, since the text doesn't read as a number.
  struct Case {
    const char* name;
    std::vector<FiltererRef> clauses;
    std::string want;
  } cases[] = {
      {"no clauses", {}, "{}"},
      {"two equals in order",
       {Where("a").Equal(1), Where("b").Equal("x")},
       R"({"$and":[{"a":{"$eq":1}},{"b":{"$eq":"x"}}]})"},
      {"id equal", {WhereID().Equal("abc")}, R"({"$and":[{"_id":{"$eq":"abc"}}]})"},
      {"equal null pointer compares with null", {Where("a").Equal(none)}, R"({"$and":[{"a":{"$eq":null}}]})"},
      {"not equal", {Where("a").NotEqual("x")}, R"({"$and":[{"a":{"$ne":"x"}}]})"},
      {"in", {Where("s").In({"a", "b"})}, R"({"$and":[{"s":{"$in":["a","b"]}}]})"},
      {"in with an empty list matches nothing", {Where("s").In({})}, R"({"$and":[{"s":{"$in":[]}}]})"},
      {"not in", {Where("s").NotIn({"a"})}, R"({"$and":[{"s":{"$nin":["a"]}}]})"},
      {"equal not empty skips empties",
       {Where("a").EqualNotEmpty(empty), Where("b").EqualNotEmpty(none), Where("c").EqualNotEmpty(noMap),
        Where("d").EqualNotEmpty(std::optional<std::string>())},
       "{}"},
      {"equal not empty with a reference to false",
       {Where("a").EqualNotEmpty(&no)},
       R"({"$and":[{"a":{"$eq":false}}]})"},
      {"equal not empty with a reference to an empty text",
       {Where("a").EqualNotEmpty(&empty)},
       R"({"$and":[{"a":{"$eq":""}}]})"},
      {"time bounds inclusive",
       {Where("createdAt").GraterThan(t), Where("createdAt").LessThan(t)},
       R"({"$and":[{"createdAt":{"$gte":{"$date":{"$numberLong":"1700000000123"}}}},)"
       R"({"createdAt":{"$lte":{"$date":{"$numberLong":"1700000000123"}}}}]})"},
      {"zero and absent times add nothing", {Where("a").GraterThan(Time{}), Where("a").LessThan(std::nullopt)}, "{}"},
      {"several fields equal: any of them",
       {Where("a", "b").Equal("x")},
       R"({"$and":[{"$or":[{"a":"x"},{"b":"x"}]}]})"},
      {"match with an empty text adds nothing", {Where("a").Match("")}, "{}"},
      {"match without fields adds nothing", {Where(std::vector<std::string>{}).Match("x")}, "{}"},
      {"single-field match escapes metacharacters",
       {Where("name").Match("a.b[c]*")},
       R"({"$or":[{"name":{"$regex":"a\\.b\\[c\\]\\*","$options":"i"}}]})"},
      {"single-field matches share the top-level or, other clauses stay in and",
       {Where("a").Match("x"), Where("s").Equal(1), Where("b").Match("y")},
       R"({"$and":[{"s":{"$eq":1}}],"$or":[{"a":{"$regex":"x","$options":"i"}},)"
       R"({"b":{"$regex":"y","$options":"i"}}]})"},
      {"transaction search with a number",
       {Where(std::span<const std::string_view>(kSearch)).Match("42")},
       R"({"$and":[{"$or":[{"userId":{"$regex":"42","$options":"i"}},{"transactionId":{"$numberLong":"42"}},)"
       R"({"userTemperature":{"$regex":"42","$options":"i"}}]}]})"},
      {"transaction search with a text leaves out the number",
       {Where(std::span<const std::string_view>(kSearch)).Match("4x")},
       R"({"$and":[{"$or":[{"userId":{"$regex":"4x","$options":"i"}},)"
       R"({"userTemperature":{"$regex":"4x","$options":"i"}}]}]})"},
      {"transaction search escapes metacharacters",
       {Where(std::span<const std::string_view>(kSearch)).Match("1.5")},
       R"({"$and":[{"$or":[{"userId":{"$regex":"1\\.5","$options":"i"}},)"
       R"({"userTemperature":{"$regex":"1\\.5","$options":"i"}}]}]})"},
      {"single transactionId match with a number",
       {Where("transactionId").Match("-7")},
       R"({"$or":[{"transactionId":{"$numberLong":"-7"}}]})"},
      {"single transactionId match with a text adds nothing", {Where("transactionId").Match("7a")}, "{}"},
  };
  for (const auto& c : cases) {
    Filter f = NewFilters(c.clauses);
    // A clause that fails to encode is left out of the document, so the error is checked
    // separately from the content.
    EXPECT_EQ(f.err(), nullptr) << c.name;
    EXPECT_EQ(Actual(f), Canon(c.want)) << c.name;
  }
}

// Applying a clause copies its captured pattern into the filter and leaves the clause unchanged,
// so a second filter built from it comes out the same.
TEST(Filters, AFiltererAppliesToManyFilters) {
  auto clause = Where("a").Equal("x");
  EXPECT_EQ(NewFilters(clause).BsonM().CanonicalJson(), NewFilters(clause).BsonM().CanonicalJson());
  // Repeated clauses are kept, not merged: the same one given twice appears twice under "$and".
  EXPECT_EQ(NewFilters(clause, clause).BsonM().CanonicalJson(),
            Canon(R"({"$and":[{"a":{"$eq":"x"}},{"a":{"$eq":"x"}}]})"));
}

TEST(Filters, QuoteMetaMatchesLiterally) {
  // The sample holds each character that QuoteMeta escapes, with letters between them that must
  // pass through unchanged.
  EXPECT_EQ(QuoteMeta(R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o)"), R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o)");
  // The explicit length 3 is needed because a view made from the bare literal would stop at the
  // NUL.
  EXPECT_EQ(QuoteMeta(std::string_view("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(QuoteMeta("plain text"), "plain text");
}

TEST(Filters, MatchPatternTakesTheFinishedPattern) {
  // The "|" between the quoted parts stays unescaped and so means alternation: the finished
  // pattern a\.b|c finds either "a.b" or "c".
  auto f = NewFilters(Where("a", "b").MatchPattern(QuoteMeta("a.b") + "|" + QuoteMeta("c")));
  EXPECT_EQ(Actual(f), Canon(R"({"$and":[{"$or":[{"a":{"$regex":"a\\.b|c","$options":"i"}},)"
                             R"({"b":{"$regex":"a\\.b|c","$options":"i"}}]}]})"));
  // An empty pattern would match any text, so it has to add no clause at all.
  EXPECT_TRUE(NewFilters(Where("a").MatchPattern("")).empty());
}

// The limits are not symmetric: 9223372036854775808 is refused as a positive number but accepted
// with a minus sign, where it is INT64_MIN. Spaces, hexadecimal prefixes, fractions and doubled
// signs are refused rather than read in part.
TEST(Filters, ParseInt64ReadsSignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

// The accumulators must follow "_id" in the order given, as the comparison is sensitive to key
// order.
TEST(Pipeline, GroupsAllDocumentsWithAccumulators) {
  auto p = NewPipeline(Group("elapsedTime").Avg().ReturnAs("avgElapsedTime"),
                       Group("elapsedTime").Max().ReturnAs("maxElapsedTime"),
                       Group("elapsedTime").Min().ReturnAs("minElapsedTime"));
  ASSERT_EQ(p.Stages().size(), 1u);
  EXPECT_EQ(p.Bson().CanonicalJson(),
            Canon(R"({"pipeline":[{"$group":{"_id":null,"avgElapsedTime":{"$avg":"$elapsedTime"},)"
                  R"("maxElapsedTime":{"$max":"$elapsedTime"},"minElapsedTime":{"$min":"$elapsedTime"}}}]})"));
  // Without accumulators the stage still carries its null "_id", which "$group" requires.
  EXPECT_EQ(NewPipeline().Bson().CanonicalJson(), Canon(R"({"pipeline":[{"$group":{"_id":null}}]})"));
}

// The accumulator does set "_id" in the temporary filter, but NewPipeline skips that key when it
// copies the others, so a single null "_id" is left.
TEST(Pipeline, NullGroupKeyWinsOverAnAccumulatorNamedId) {
  auto p = NewPipeline(Group("x").Max().ReturnAs("_id"));
  EXPECT_EQ(p.Stages()[0].CanonicalJson(), Canon(R"({"$group":{"_id":null}})"));
}

// Checks the stage order as well as the content: "$match" has to precede "$group", whose "_id" is
// the field path "$deviceID".
TEST(Pipeline, DistinctMatchesThenGroupsOnTheField) {
  auto p = Distinct(NewFilters(Where("deviceID").In(std::vector<std::string>{"a", "b"})), "deviceID");
  EXPECT_EQ(p.Bson().CanonicalJson(), Canon(R"({"pipeline":[{"$match":{"$and":[{"deviceID":{"$in":["a","b"]}}]}},)"
                                            R"({"$group":{"_id":"$deviceID"}}]})"));
}

}  // namespace
}  // namespace kova::dal::queries::filter
