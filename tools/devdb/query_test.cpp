/*
 * Runs find, aggregate, update, delete and cursor commands through the test fixture and checks the
 * ids, documents and error codes that come back. QueryTest loads five small documents whose fields
 * differ in type or are missing, and most tests walk a table of inputs and expected results
 * against them. WithType lets filters carry $type past the JSON reader. CursorTimeoutTest starts
 * its own server with a short cursor time-out, so that expiry can be observed within seconds.
 */
#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

// libbson's JSON reader takes {"$type": ...} for a binary value, so filters write "$_type".
Value WithType(const std::string& json) {
  Value v = JsonValue(json);
  // A lambda can't refer to itself by name, so it receives itself as an argument. Array elements
  // are fields of doc as well, so filters nested inside lists are reached too.
  auto rename = [](auto& self, Value& x) -> void {
    for (auto& f : x.doc) {
      if (f.key == "$_type") f.key = "$type";
      self(self, f.value);
    }
  };
  rename(rename, v);
  return v;
}

// The field n carries the type coverage: a 32-bit 1 in a, a 64-bit 2 in b, the double 2.5 in c,
// the text "7" in d, and nothing in e. Changing or adding a document here shifts the expected ids
// of many tables below.
class QueryTest : public DevdbTest {
 protected:
  void SetUp() override {
    DevdbTest::SetUp();
    Insert("t", R"([
      {"_id": "a", "name": "Ana", "n": 1, "tags": ["x", "y"], "sub": {"k": 1, "s": "one"},
       "cards": [{"formatid": "f1", "cardid": 10}, {"formatid": "f2", "cardid": 20}]},
      {"_id": "b", "name": "bob", "n": {"$numberLong": "2"}, "tags": [], "sub": {"k": 2}, "nul": null},
      {"_id": "c", "name": "Çelik", "n": 2.5, "sub": {"s": "three", "k": 3}},
      {"_id": "d", "name": "Dan.", "n": "7", "created": {"$date": "2024-01-02T00:00:00Z"}},
      {"_id": "e", "name": "élan", "flag": true, "created": {"$date": "2024-03-01T00:00:00Z"}}
    ])");
  }
};

TEST_F(QueryTest, FiltersSelectTheRightDocuments) {
  // Expected ids are in insertion order, and the comparison is order-sensitive. Numbers match by
  // value across types, so 2 finds the 64-bit 2 in b and 1.0 the 32-bit 1 in a. A null filter also
  // matches documents lacking the field, hence all five for "nul", while $exists finds just b. The
  // upper-case patterns with Ç and É check that ignoring case works beyond ASCII.
  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({})", {"a", "b", "c", "d", "e"}},
      {R"({"n": 2})", {"b"}},
      {R"({"n": {"$eq": 1.0}})", {"a"}},
      {R"({"n": {"$gt": 1}})", {"b", "c"}},  // the text "7" is not a number
      {R"({"n": {"$gte": 1, "$lt": 2.5}})", {"a", "b"}},
      {R"({"n": {"$lte": "8"}})", {"d"}},
      {R"({"n": {"$ne": 2}})", {"a", "c", "d", "e"}},  // missing fields match $ne
      {R"({"n": {"$in": [1, "7"]}})", {"a", "d"}},
      {R"({"n": {"$in": []}})", {}},
      {R"({"n": {"$nin": [1, 2]}})", {"c", "d", "e"}},
      {R"({"n": {"$exists": false}})", {"e"}},
      {R"({"nul": null})", {"a", "b", "c", "d", "e"}},
      {R"({"nul": {"$exists": true}})", {"b"}},
      {R"({"tags": "y"})", {"a"}},
      {R"({"tags": ["x", "y"]})", {"a"}},
      {R"({"tags": ["y", "x"]})", {}},
      {R"({"sub.k": 2})", {"b"}},
      {R"({"sub": {"k": 1, "s": "one"}})", {"a"}},
      {R"({"sub": {"s": "one", "k": 1}})", {}},  // whole-document equality keeps field order
      {R"({"cards.formatid": "f2"})", {"a"}},
      {R"({"cards.cardid": {"$gt": 15}})", {"a"}},
      {R"({"$and": [{"n": {"$gte": 1}}, {"sub.k": {"$lte": 2}}]})", {"a", "b"}},
      {R"({"$or": [{"_id": "e"}, {"sub.s": "three"}]})", {"c", "e"}},
      {R"({"$nor": [{"_id": "a"}, {"n": {"$exists": false}}]})", {"b", "c", "d"}},
      {R"({"name": {"$regex": "an", "$options": "i"}})", {"a", "d", "e"}},
      {R"({"name": {"$regex": "^B"}})", {}},
      {R"({"name": {"$regex": "^B", "$options": "i"}})", {"b"}},
      {R"({"name": {"$regex": "ÇEL", "$options": "i"}})", {"c"}},
      {R"({"name": {"$regex": "ÉLAN", "$options": "i"}})", {"e"}},
      {R"({"name": {"$regex": "n\\.", "$options": "i"}})", {"d"}},
      {R"({"created": {"$gte": {"$date": "2024-02-01T00:00:00Z"}}})", {"e"}},
      {R"({"created": {"$lte": {"$date": "2024-02-01T00:00:00Z"}}})", {"d"}},
      {R"({"flag": true, "_id": "e"})", {"e"}},
      {R"({"_id": {"$eq": "c"}})", {"c"}},
      {R"({"$and": [{"_id": {"$eq": "z"}}]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindIds("t", c.filter), c.ids) << c.filter;
}

TEST_F(QueryTest, TypeAndSeveralOperatorsOnOneField) {
  // The extra document supplies the two types the shared data lacks, an object id and a binary. It
  // has no n, name, sub or tags, so it stays out of the results for those fields.
  Insert(
      "t",
      R"([{"_id": "f", "oid": {"$oid": "65a000000000000000000001"}, "bin": {"$binary": {"base64": "AAE=", "subType": "00"}}}])");
  // Types are asked for by name and by numeric code, and both spellings must select the same
  // documents. Where a field has several operators, all must hold: "number" with $ne 2 starts from
  // a, b and c and loses b. In the $not case, $exists is needed to keep out e and f, where n is
  // missing and so is not a string either.
  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"n": {"$_type": "int"}})", {"a"}},
      {R"({"n": {"$_type": 16}})", {"a"}},
      {R"({"n": {"$_type": "long"}})", {"b"}},
      {R"({"n": {"$_type": 18}})", {"b"}},
      {R"({"n": {"$_type": "double"}})", {"c"}},
      {R"({"n": {"$_type": 1.0}})", {"c"}},
      {R"({"n": {"$_type": "number"}})", {"a", "b", "c"}},
      {R"({"n": {"$_type": "string"}})", {"d"}},
      {R"({"n": {"$_type": 2}})", {"d"}},
      {R"({"n": {"$_type": ["string", "double"]}})", {"c", "d"}},
      {R"({"flag": {"$_type": "bool"}})", {"e"}},
      {R"({"flag": {"$_type": 8}})", {"e"}},
      {R"({"created": {"$_type": "date"}})", {"d", "e"}},
      {R"({"created": {"$_type": 9}})", {"d", "e"}},
      {R"({"nul": {"$_type": "null"}})", {"b"}},  // a missing field is no null
      {R"({"nul": {"$_type": 10}})", {"b"}},
      {R"({"sub": {"$_type": "object"}})", {"a", "b", "c"}},
      {R"({"sub": {"$_type": 3}})", {"a", "b", "c"}},
      {R"({"tags": {"$_type": "array"}})", {"a", "b"}},
      {R"({"tags": {"$_type": 4}})", {"a", "b"}},
      {R"({"tags": {"$_type": "string"}})", {"a"}},  // an element's type
      {R"({"oid": {"$_type": "objectId"}})", {"f"}},
      {R"({"oid": {"$_type": 7}})", {"f"}},
      {R"({"bin": {"$_type": "binData"}})", {"f"}},
      {R"({"bin": {"$_type": 5}})", {"f"}},
      {R"({"n": {"$_type": "string", "$ne": "7"}})", {}},
      {R"({"n": {"$_type": "number", "$ne": 2}})", {"a", "c"}},
      {R"({"name": {"$_type": "string", "$ne": "bob"}})", {"a", "c", "d", "e"}},
      {R"({"n": {"$gte": 1, "$lte": 2, "$ne": 2}})", {"a"}},
      {R"({"n": {"$exists": true, "$nin": [1, "7"]}})", {"b", "c"}},
      {R"({"name": {"$_type": "string", "$ne": "Ana", "$regex": "a", "$options": "i"}})", {"d", "e"}},
      {R"({"n": {"$not": {"$_type": "string"}, "$exists": true}})", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindIds("t", WithType(c.filter)), c.ids) << c.filter;

  // An unknown type name, an unknown code, and a list with one valid and one invalid entry; the
  // last shows that a good entry doesn't excuse a bad one.
  for (const char* filter :
       {R"({"n": {"$_type": "text"}})", R"({"n": {"$_type": 99}})", R"({"n": {"$_type": ["int", {}]}})"}) {
    // Built as a Value because a command written as JSON text would meet the reader's handling of
    // $type. "find" is set first, since a command is named by its first key.
    Value find = Value::Document();
    find.Set("find", Value::Str("t"));
    find.Set("filter", WithType(filter));
    EXPECT_EQ(Code(client_->Cmd("kova", find)), 2) << filter;
  }
}

// Patterns as the product's filter builder quotes user text: a backslash before each of
// \.+*?()|[]{}^$ and a NUL as \x00.
TEST_F(QueryTest, QuotedRegexTextMatchesLiterally) {
  // These documents are JSON, so the doubled backslashes in w store single ones. The patterns
  // further down are not JSON: there a doubled backslash is the regex quoting of one.
  Insert("q", R"([{"_id": "p", "s": "Price (1+1)*2?"}, {"_id": "b", "s": "[tag] {x}"}, {"_id": "o", "s": "a|b ^c$"},
                  {"_id": "w", "s": "C:\\dir\\file.ext"}, {"_id": "l", "s": "price 1+1 2"}])");
  // Unquoted, 1+1 would mean a run of ones followed by a one and would miss "1+1"; quoted, it
  // finds both p and l. The full price pattern finds p alone, as l has no parentheses. No stored
  // text has a NUL, so \x00 must compile and match nothing.
  struct Case {
    std::string pattern;
    std::vector<std::string> ids;
  } cases[] = {
      {R"(price \(1\+1\)\*2\?)", {"p"}},
      {R"(1\+1)", {"p", "l"}},
      {R"(\[TAG\] \{x\})", {"b"}},
      {R"(a\|b \^c\$)", {"o"}},
      {R"(c:\\dir\\file\.ext)", {"w"}},
      {R"(\.)", {"w"}},
      {R"(\x00)", {}},
  };
  for (const auto& c : cases) {
    // Setting the pattern directly avoids a second layer of JSON escaping, so the table shows
    // exactly what the server receives.
    Value re = Value::Document();
    re.Set("$regex", Value::Str(c.pattern));
    re.Set("$options", Value::Str("i"));
    Value filter = Value::Document();
    filter.Set("s", std::move(re));
    EXPECT_EQ(FindIds("q", filter), c.ids) << c.pattern;
  }
}

TEST_F(QueryTest, OptionsAreHonouredIgnoredHarmlesslyOrRefused) {
  // The index has to exist before the cases below, which hint at it by name and by key; without it
  // those hints would be refused like "nope".
  ASSERT_EQ(Code(Cmd(R"({"createIndexes": "t", "indexes": [{"key": {"n": 1}, "name": "n_1"}]})")), 0);
  // Accepted options must leave the result alone: n descending is 2.5, 2, 1, so c, b, a. With a
  // batch size of 1 the three documents don't fit in one reply.
  EXPECT_EQ(FindIds("t", WithType(R"({"n": {"$_type": "number"}})"),
                    R"({"sort": {"n": -1}, "projection": {"n": 1}, "comment": "c", "maxTimeMS": 1000, "hint": "n_1",
                        "allowDiskUse": true, "noCursorTimeout": true, "batchSize": 1})"),
            (std::vector<std::string>{"c", "b", "a"}));
  // Code 0 marks statements that must be accepted, 2 those that must be refused. Options such as
  // comment or maxTimeMS don't alter which documents come back, whereas a collation other than
  // "simple", let, min or max would, so dropping them silently would give wrong answers.
  struct Case {
    std::string cmd;
    int code;
  } cases[] = {
      {R"({"find": "t", "hint": {"_id": 1}, "readConcern": {"level": "majority"}})", 0},
      {R"({"find": "t", "hint": {"n": 1}, "collation": {"locale": "simple"}})", 0},
      {R"({"find": "t", "hint": "nope"})", 2},
      {R"({"find": "t", "hint": {"m": 1}})", 2},
      {R"({"find": "none", "hint": "nope"})", 0},  // a missing collection has no plan to choose
      {R"({"find": "t", "collation": {"locale": "en", "strength": 2}})", 2},
      {R"({"find": "t", "min": {"n": 1}, "hint": "n_1"})", 2},
      {R"({"find": "t", "max": {"n": 1}, "hint": "n_1"})", 2},
      {R"({"find": "t", "returnKey": true})", 2},
      {R"({"find": "t", "showRecordId": true})", 2},
      {R"({"find": "t", "tailable": true})", 2},
      {R"({"find": "t", "let": {"x": 1}})", 2},
      {R"({"count": "t", "query": {}, "hint": "nope"})", 2},
      {R"({"aggregate": "t", "pipeline": [], "cursor": {}, "comment": "c", "maxTimeMS": 500, "allowDiskUse": true})",
       0},
      {R"({"aggregate": "t", "pipeline": [], "cursor": {}, "let": {"x": 1}})", 2},
      {R"({"aggregate": "t", "pipeline": [], "cursor": {}, "collation": {"locale": "fr"}})", 2},
      {R"({"aggregate": "t", "pipeline": [], "cursor": {}, "hint": "nope"})", 2},
      {R"({"update": "t", "updates": [{"q": {"_id": "a"}, "u": {"$set": {"v": 1}}, "upsert": true}],
           "writeConcern": {"w": "majority", "j": true}, "bypassDocumentValidation": true, "comment": "c"})",
       0},
      {R"({"update": "t", "updates": [{"q": {}, "u": {"$set": {"tags.$[e]": 1}}, "arrayFilters": [{"e": "x"}]}]})", 2},
      {R"({"update": "t", "updates": [{"q": {}, "u": {"$set": {"v": 1}}, "collation": {"locale": "de"}}]})", 2},
      {R"({"update": "t", "updates": [{"q": {}, "u": {"$set": {"v": 1}}, "hint": "nope"}]})", 2},
      {R"({"update": "t", "updates": [{"q": {}, "u": {"$set": {"v": 1}}}], "let": {"x": 1}})", 2},
      {R"({"delete": "t", "deletes": [{"q": {"_id": "zz"}, "limit": 1, "hint": {"_id": 1}}], "writeConcern": {"w": 1}})",
       0},
      {R"({"delete": "t", "deletes": [{"q": {}, "limit": 0, "collation": {"locale": "en"}}]})", 2},
  };
  for (const auto& c : cases) {
    Value r = Cmd(c.cmd);
    EXPECT_EQ(Code(r), c.code) << c.cmd << " -> " << Relaxed(r);
    // A refusal has to explain itself, so an empty message fails the test even when the code is
    // right.
    if (c.code) {
      EXPECT_FALSE(r.Get("errmsg")->s.empty()) << c.cmd;
    }
  }
  // The count also depends on the accepted writes: the upsert finds a and so adds nothing, and the
  // delete looks for "zz", which doesn't exist. Had the refused delete with an empty filter run,
  // the collection would be empty.
  EXPECT_EQ(FindIds("t", "{}").size(), 5u);  // refused statements changed nothing
}

TEST_F(QueryTest, MalformedFiltersAreRefused) {
  // An unknown operator at the top level and under a field, an empty $and, an $in without a list,
  // and a pattern with an unclosed parenthesis.
  for (const char* filter : {R"({"$bogus": 1})", R"({"n": {"$bogus": 1}})", R"({"$and": []})", R"({"n": {"$in": 5}})",
                             R"({"name": {"$regex": "("}})"}) {
    Value r = Cmd(std::string(R"({"find": "t", "filter": )") + filter + "}");
    EXPECT_EQ(r.Get("ok")->Number(), 0) << filter;
    // Any non-zero code passes, so the particular error may differ between these cases.
    EXPECT_NE(Code(r), 0) << filter;
  }
}

TEST_F(QueryTest, FindOptionsShapeTheResult) {
  // Ties show the role of the second key: d and e both lack sub.k and fall back to _id. The
  // largest 64-bit skip together with a limit of 20 would overflow if the two were added, and the
  // result must still be empty. A batch size of 2 splits the reply but must not shorten it, so all
  // five ids arrive.
  struct Case {
    std::string opts;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"sort": {"n": 1}})", {"e", "a", "b", "c", "d"}},  // missing sorts as null, numbers before texts
      {R"({"sort": {"n": -1}})", {"d", "c", "b", "a", "e"}},
      {R"({"sort": {"sub.k": -1, "_id": 1}})", {"c", "b", "a", "d", "e"}},
      {R"({"sort": {"flag": -1, "_id": -1}})", {"e", "d", "c", "b", "a"}},
      {R"({"sort": {"_id": 1}, "skip": 1, "limit": 2})", {"b", "c"}},
      {R"({"sort": {"_id": -1}, "limit": 1})", {"e"}},
      {R"({"skip": 10})", {}},
      {R"({"skip": {"$numberLong": "9223372036854775807"}, "limit": 20})", {}},
      {R"({"batchSize": 2})", {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindIds("t", "{}", c.opts), c.ids) << c.opts;
}

TEST_F(QueryTest, ProjectionsIncludeOrExcludeFields) {
  // The expected text is compared character by character, so spacing and field order count.
  // "cards.cardid" reaches through the array and keeps one trimmed document per element.
  struct Case {
    std::string projection, doc;
  } cases[] = {
      {R"({"name": 1})", R"({ "_id" : "a", "name" : "Ana" })"},
      {R"({"name": 1, "_id": 0})", R"({ "name" : "Ana" })"},
      {R"({"sub.s": 1, "_id": 0})", R"({ "sub" : { "s" : "one" } })"},
      {R"({"tags": 0, "cards": 0, "sub": 0, "name": 0})", R"({ "_id" : "a", "n" : 1 })"},
      {R"({"cards.cardid": 1, "_id": 0})", R"({ "cards" : [ { "cardid" : 10 }, { "cardid" : 20 } ] })"},
  };
  for (const auto& c : cases) {
    auto docs = Find("t", R"({"_id": "a"})", R"({"projection": )" + c.projection + "}");
    // An assertion, not an expectation, because docs[0] below would be out of range on an empty
    // result.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(Relaxed(docs[0]), c.doc) << c.projection;
  }
}

TEST_F(QueryTest, CursorsPageAndCanBeKilled) {
  Value r = Cmd(R"({"find": "t", "batchSize": 2, "sort": {"_id": 1}})");
  // This refers into r, so r has to stay alive and unchanged while cursor is used.
  const Value& cursor = *r.Get("cursor");
  ASSERT_EQ(cursor.Get("firstBatch")->doc.size(), 2u);
  std::int64_t id = cursor.Get("id")->i;
  // A non-zero id means the cursor is still open, which the getMore below needs; five documents at
  // two per batch leave three to fetch.
  ASSERT_NE(id, 0);
  std::string more =
      R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "t", "batchSize": 2})";
  Value next = Cmd(more);
  EXPECT_EQ(next.Get("cursor")->Get("nextBatch")->doc.size(), 2u);
  // Four of five documents have been delivered, so the cursor stays open under the same id.
  EXPECT_EQ(next.Get("cursor")->Get("id")->i, id);
  Value killed = Cmd(R"({"killCursors": "t", "cursors": [{"$numberLong": ")" + std::to_string(id) + R"("}]})");
  EXPECT_EQ(killed.Get("cursorsKilled")->doc.size(), 1u);
  // One document was still undelivered, so the error comes from the kill and not from the cursor
  // having run out.
  EXPECT_EQ(Code(Cmd(more)), 43);

  Value single = Cmd(R"({"find": "t", "batchSize": 2, "singleBatch": true})");
  // With singleBatch the id is 0 although three documents remain: the server keeps no cursor to
  // continue from.
  EXPECT_EQ(single.Get("cursor")->Get("id")->i, 0);
  EXPECT_EQ(single.Get("cursor")->Get("firstBatch")->doc.size(), 2u);
}

class CursorTimeoutTest : public DevdbTest {
 protected:
  // Starts the server itself instead of calling the base SetUp, so that the one-second time-out is
  // among its start options.
  void SetUp() override {
    Options o;
    o.cursor_timeout_sec = 1;
    StartServer(o);
  }
};

TEST_F(CursorTimeoutTest, AbandonedCursorsTimeOut) {
  // Fifty documents at one per batch leave plenty to read. The test takes at most seven, so error
  // 43 can't come from an exhausted cursor.
  std::string docs = "[";
  for (int k = 0; k < 50; ++k) docs += (k ? ", {\"_id\": " : "{\"_id\": ") + std::to_string(k) + "}";
  Insert("t", docs + "]");
  Value r = Cmd(R"({"find": "t", "batchSize": 1})");
  std::int64_t id = r.Get("cursor")->Get("id")->i;
  std::string more =
      R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "t", "batchSize": 1})";
  // Shows that the cursor works before the waiting starts; otherwise a cursor broken from the
  // beginning would look like one that timed out.
  EXPECT_EQ(Code(Cmd(more)), 0);
  // Each try waits longer than the time-out, so a cursor that is never reaped keeps answering.
  int code = 0;
  // The loop stops at the first error and tolerates late reaping: up to five waits of 2.5 seconds,
  // about 12.5 seconds in total, against a time-out of one second.
  for (int k = 0; k < 5 && code == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    code = Code(Cmd(more));
  }
  // Checks for the same code as getMore on a killed cursor, so another kind of failure that ended
  // the loop doesn't pass.
  EXPECT_EQ(code, 43);
}

}  // namespace
}  // namespace kova::tools::devdb
