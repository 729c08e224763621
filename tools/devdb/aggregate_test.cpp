/*
 * Runs aggregation pipelines over one small fixed collection and compares the printed replies with
 * expected text. SetUp loads the rows, Run turns a pipeline into the text of its first batch, and
 * a table of cases compares the two. The count test goes through the driver's own helper instead,
 * and the last test looks at the error reply for a stage the server does not know.
 */
#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

class AggregateTest : public DevdbTest {
 protected:
  void SetUp() override {
    DevdbTest::SetUp();
    // The elapsedTime values are an int, a double, a long, a string, a missing field and an
    // explicit null, so accumulators meet values they must skip as well as ones they must use.
    Insert("tx", R"([
      {"_id": 1, "dev": "a", "elapsedTime": 10},
      {"_id": 2, "dev": "a", "elapsedTime": 2.5},
      {"_id": 3, "dev": "b", "elapsedTime": {"$numberLong": "4"}},
      {"_id": 4, "dev": "b", "elapsedTime": "slow"},
      {"_id": 5, "dev": "c"},
      {"_id": 6, "dev": "c", "elapsedTime": null}
    ])");
  }

  // The pipeline is pasted in as JSON text and must be a whole array. A reply without a cursor
  // gives an empty string, which cannot be mistaken for the "[ ]" of an empty result.
  std::string Run(const std::string& pipeline, const std::string& coll = "tx") {
    Value r = Cmd(R"({"aggregate": ")" + coll + R"(", "cursor": {}, "pipeline": )" + pipeline + "}");
    EXPECT_EQ(Code(r), 0) << Relaxed(r);
    if (!r.Get("cursor")) return "";
    std::string out;
    // Only the first batch is read, so a case must not produce more rows than fit in it.
    for (const auto& d : r.Get("cursor")->Get("firstBatch")->doc) out += (out.empty() ? "" : ", ") + Relaxed(d.value);
    return out.empty() ? "[ ]" : "[ " + out + " ]";
  }
};

// The average 5.5 is (10 + 2.5 + 4) / 3: the string, the null and the missing field do not count
// in the divisor. The maximum is "slow" because strings sort above numbers, while the minimum
// ignores null. With nothing numeric to use, $avg gives null but $sum gives 0.
TEST_F(AggregateTest, GroupsAccumulateWithTheServerRules) {
  struct Case {
    std::string pipeline, want;
  } cases[] = {
      {R"([{"$group": {"_id": null, "avg": {"$avg": "$elapsedTime"}, "max": {"$max": "$elapsedTime"}, "min": {"$min": "$elapsedTime"}}}])",
       R"([ { "_id" : null, "avg" : 5.5, "max" : "slow", "min" : 2.5 } ])"},
      {R"([{"$match": {"dev": "c"}}, {"$group": {"_id": null, "avg": {"$avg": "$elapsedTime"}, "max": {"$max": "$elapsedTime"}, "s": {"$sum": "$elapsedTime"}}}])",
       R"([ { "_id" : null, "avg" : null, "max" : null, "s" : 0 } ])"},
      {R"([{"$group": {"_id": "$dev", "n": {"$sum": 1}, "s": {"$sum": "$elapsedTime"}}}, {"$sort": {"_id": -1}}])",
       R"([ { "_id" : "c", "n" : 2, "s" : 0 }, { "_id" : "b", "n" : 2, "s" : 4 }, { "_id" : "a", "n" : 2, "s" : 12.5 } ])"},
      {R"([{"$match": {"dev": "b"}}, {"$group": {"_id": 1, "s": {"$sum": "$elapsedTime"}}}])",
       R"([ { "_id" : 1, "s" : 4 } ])"},
      {R"([{"$sort": {"_id": -1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"dev": 1, "_id": 0}}])",
       R"([ { "dev" : "c" }, { "dev" : "b" } ])"},
      {R"([{"$match": {"dev": "a"}}, {"$count": "total"}])", R"([ { "total" : 2 } ])"},
      {R"([{"$match": {"dev": "zz"}}, {"$count": "total"}])", R"([ ])"},
      {R"([{"$match": {"dev": "zz"}}, {"$group": {"_id": null, "avg": {"$avg": "$elapsedTime"}}}])", R"([ ])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.pipeline), c.want) << c.pipeline;
}

// The driver's helper sends an aggregate that groups and sums. When nothing matches, no row comes
// back and the driver must read that as 0, which the last case checks.
TEST_F(AggregateTest, CountDocumentsOfTheDriverWorks) {
  mongoc_collection_t* c = mongoc_client_get_collection(client_->c, "kova", "tx");
  struct Case {
    std::string filter, opts;
    std::int64_t want;
  } cases[] = {
      {R"({})", R"({})", 6},
      {R"({"dev": "a"})", R"({})", 2},
      {R"({})", R"({"skip": 2, "limit": 3})", 3},
      {R"({"dev": "none"})", R"({})", 0},
  };
  for (const auto& k : cases) {
    bson_t* f = Json(k.filter);
    bson_t* o = Json(k.opts);
    bson_error_t err;
    EXPECT_EQ(mongoc_collection_count_documents(c, f, o, nullptr, nullptr, &err), k.want) << k.filter << err.message;
    bson_destroy(f);
    bson_destroy(o);
  }
  mongoc_collection_destroy(c);
}

TEST_F(AggregateTest, UnknownStagesAreRefused) {
  Value r = Cmd(R"({"aggregate": "tx", "cursor": {}, "pipeline": [{"$frob": {}}]})");
  EXPECT_EQ(r.Get("ok")->Number(), 0);
  EXPECT_EQ(Code(r), 40324);
}

}  // namespace
}  // namespace kova::tools::devdb
