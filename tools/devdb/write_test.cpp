/*
 * Sends insert, update, delete and catalog commands as JSON text through the fixture, then checks
 * both the reply and what the collection holds afterwards. Tests with several variants loop over a
 * table of cases, and the case text is attached to failures to identify the row. Where steps share
 * a collection, later expectations depend on what earlier ones left behind, so rows and statements
 * cannot be reordered freely.
 */
#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

using WriteTest = DevdbTest;

// Two unique keys are in play, _id and userID. The ordered batch stores "b", fails on the repeated
// _id "a" at index 1 and never tries "c", so n is 1. The unordered batch fails at index 0 on _id
// and at index 1 on userID "x", yet still stores "e".
TEST_F(WriteTest, InsertReportsDuplicatesAndStopsWhenOrdered) {
  ASSERT_EQ(
      Code(Cmd(R"({"createIndexes": "u", "indexes": [{"key": {"userID": 1}, "name": "userID_1", "unique": true}]})")),
      0);
  Insert("u", R"([{"_id": "a", "userID": "x"}])");
  struct Case {
    bool ordered;
    std::string docs;
    int n;
    std::vector<int> error_indexes;
  } cases[] = {
      {true, R"([{"_id": "b", "userID": "y"}, {"_id": "a", "userID": "z"}, {"_id": "c", "userID": "w"}])", 1, {1}},
      {false, R"([{"_id": "a"}, {"_id": "d", "userID": "x"}, {"_id": "e", "userID": "v"}])", 1, {0, 1}},
  };
  for (const auto& c : cases) {
    Value r = Cmd(std::string(R"({"insert": "u", "ordered": )") + (c.ordered ? "true" : "false") +
                  R"(, "documents": )" + c.docs + "}");
    EXPECT_EQ(r.Get("n")->i, c.n) << c.docs;
    // An assertion rather than an expectation, because the next line dereferences the field.
    ASSERT_NE(r.Get("writeErrors"), nullptr) << Relaxed(r);
    const auto& errors = r.Get("writeErrors")->doc;
    ASSERT_EQ(errors.size(), c.error_indexes.size());
    for (std::size_t k = 0; k < errors.size(); ++k) {
      EXPECT_EQ(errors[k].value.Get("index")->i, c.error_indexes[k]);
      EXPECT_EQ(errors[k].value.Get("code")->i, 11000);
      EXPECT_NE(errors[k].value.Get("errmsg")->s.find("E11000 duplicate key"), std::string::npos);
      EXPECT_NE(errors[k].value.Get("keyValue"), nullptr);
    }
  }
  // Both rows wrote to the same collection: "a" was there first, "b" came from the ordered batch
  // and "e" from the unordered one.
  EXPECT_EQ(FindIds("u", "{}"), (std::vector<std::string>{"a", "b", "e"}));
  // The _id is new here and only userID clashes, so keyValue must show the field of the violated
  // index.
  auto dup = Cmd(R"({"insert": "u", "documents": [{"_id": "q", "userID": "x"}]})");
  EXPECT_EQ(Relaxed(*dup.Get("writeErrors")->doc[0].value.Get("keyValue")), R"({ "userID" : "x" })");
}

// Each row applies one statement to one stored document. The positional row shows `$` standing for
// the array element that the query matched: the second entry changes and the first stays as it
// was.
TEST_F(WriteTest, UpdatesChangeDocumentsAsTheServerDoes) {
  struct Case {
    std::string name, doc, statement, want;  // want: the document afterwards, or an error code
  } cases[] = {
      {"set", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"$set": {"a": 2, "b": "x"}}})",
       R"({ "_id" : 1, "a" : 2, "b" : "x" })"},
      {"dotted set creates documents", R"({"_id": 1})", R"({"q": {"_id": 1}, "u": {"$set": {"s.t.u": 1}}})",
       R"({ "_id" : 1, "s" : { "t" : { "u" : 1 } } })"},
      {"positional",
       R"({"_id": 1, "authData": [{"authType": "pin", "value": "1"}, {"authType": "password", "value": "old"}]})",
       R"({"q": {"_id": 1, "authData.authType": "password"}, "u": {"$set": {"authData.$.value": "new"}}})",
       R"({ "_id" : 1, "authData" : [ { "authType" : "pin", "value" : "1" }, { "authType" : "password", "value" : "new" } ] })"},
      {"unset", R"({"_id": 1, "a": 1, "b": 2})", R"({"q": {"_id": 1}, "u": {"$unset": {"a": ""}}})",
       R"({ "_id" : 1, "b" : 2 })"},
      {"replace keeps _id", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"z": 9}})",
       R"({ "_id" : 1, "z" : 9 })"},
      {"set _id to itself", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"$set": {"_id": 1, "a": 5}}})",
       R"({ "_id" : 1, "a" : 5 })"},
      {"set _id to another", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"$set": {"_id": 2}}})", "66"},
      {"inc", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"$inc": {"a": 2}}})", R"({ "_id" : 1, "a" : 3 })"},
      {"unknown modifier", R"({"_id": 1})", R"({"q": {"_id": 1}, "u": {"$frob": {"a": 1}}})", "9"},
      {"set through a scalar", R"({"_id": 1, "a": 1})", R"({"q": {"_id": 1}, "u": {"$set": {"a.b": 1}}})", "28"},
  };
  for (const auto& c : cases) {
    // Each row starts with only its own document, since the rows reuse _id 1. The reply is not
    // checked.
    Cmd(R"({"drop": "w"})");
    Insert("w", "[" + c.doc + "]");
    Value r = Cmd(R"({"update": "w", "updates": [)" + c.statement + "]}");
    auto docs = Find("w", "{}");
    // Expected documents start with a brace; anything else is read as a numeric error code.
    if (c.want[0] == '{') {
      EXPECT_EQ(r.Get("writeErrors"), nullptr) << c.name << ": " << Relaxed(r);
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(Relaxed(docs[0]), c.want) << c.name;
    } else {
      ASSERT_NE(r.Get("writeErrors"), nullptr) << c.name;
      EXPECT_EQ(r.Get("writeErrors")->doc[0].value.Get("code")->i, std::stoi(c.want)) << c.name;
      // The original text goes through the same formatting as the stored document, so spacing
      // cannot cause a difference.
      EXPECT_EQ(Relaxed(docs[0]), Relaxed(JsonValue(c.doc))) << c.name << ": a failed update changes nothing";
    }
  }
}

// A new document starts from the equalities in the query. In the second row the $eq inside $and
// gives _id, the dotted path "x.y" becomes a nested document, and the $gt on "n" contributes
// nothing. A whole-document update, as in the third row, is stored as given.
TEST_F(WriteTest, UpsertsSeedFromTheQueryEqualities) {
  struct Case {
    std::string q, u, want;
  } cases[] = {
      {R"({"_id": "u1", "a": 1})", R"({"$set": {"b": 2}})", R"({ "_id" : "u1", "a" : 1, "b" : 2 })"},
      {R"({"$and": [{"_id": {"$eq": "u2"}}, {"x.y": "z"}], "n": {"$gt": 5}})", R"({"$set": {"b": 1}})",
       R"({ "_id" : "u2", "x" : { "y" : "z" }, "b" : 1 })"},
      {R"({"_id": "u3"})", R"({"_id": "u3", "whole": true})", R"({ "_id" : "u3", "whole" : true })"},
      {R"({"_id": "u4"})", R"({"$setOnInsert": {"c": 1}, "$set": {"d": 2}})", R"({ "_id" : "u4", "c" : 1, "d" : 2 })"},
  };
  for (const auto& c : cases) {
    Value r = Cmd(R"({"update": "ups", "updates": [{"q": )" + c.q + R"(, "u": )" + c.u + R"(, "upsert": true}]})");
    ASSERT_NE(r.Get("upserted"), nullptr) << Relaxed(r);
    EXPECT_EQ(r.Get("n")->i, 1);
    // An inserted document counts in n but not as modified.
    EXPECT_EQ(r.Get("nModified")->i, 0);
    // The id is read as a string, so each row needs a string _id.
    std::string id = r.Get("upserted")->doc[0].value.Get("_id")->s;
    auto docs = Find("ups", R"({"_id": ")" + id + R"("})");
    ASSERT_EQ(docs.size(), 1u) << c.q;
    EXPECT_EQ(Relaxed(docs[0]), c.want) << c.q;
  }
  // "u1" now exists, so the same upsert flag leads to a plain update: b goes from 2 to 3 and
  // nothing is reported as upserted.
  Value again = Cmd(R"({"update": "ups", "updates": [{"q": {"_id": "u1"}, "u": {"$set": {"b": 3}}, "upsert": true}]})");
  EXPECT_EQ(again.Get("upserted"), nullptr);
  EXPECT_EQ(again.Get("nModified")->i, 1);
}

// The statements match 2, 1 and 2 documents, which makes n 5, and modify 2, 1 and 0, which makes
// nModified 3. The fourth fails because it changes _id, and as the batch is ordered by default the
// fifth never runs.
TEST_F(WriteTest, MultiUpdatesOrderedStatementsAndDeletes) {
  Insert("m", R"([{"_id": 1, "g": "a"}, {"_id": 2, "g": "a"}, {"_id": 3, "g": "b"}])");
  Value r = Cmd(R"({"update": "m", "updates": [
      {"q": {"g": "a"}, "u": {"$set": {"seen": true}}, "multi": true},
      {"q": {"g": "b"}, "u": {"$set": {"seen": true}}},
      {"q": {"g": "a"}, "u": {"$set": {"seen": true}}, "multi": true},
      {"q": {"_id": 3}, "u": {"$set": {"_id": 4}}},
      {"q": {"_id": 3}, "u": {"$set": {"after": 1}}}]})");
  EXPECT_EQ(r.Get("n")->i, 5);          // matched documents of the statements that ran without error
  EXPECT_EQ(r.Get("nModified")->i, 3);  // the third statement changes nothing
  ASSERT_EQ(r.Get("writeErrors")->doc.size(), 1u);
  EXPECT_EQ(r.Get("writeErrors")->doc[0].value.Get("index")->i, 3);
  EXPECT_TRUE(FindIds("m", R"({"after": 1})").empty());

  // Limit 1 removes one of the two documents in group "a"; limit 0 means no limit and removes the
  // two that remain.
  Value one = Cmd(R"({"delete": "m", "deletes": [{"q": {"g": "a"}, "limit": 1}]})");
  EXPECT_EQ(one.Get("n")->i, 1);
  Value all = Cmd(R"({"delete": "m", "deletes": [{"q": {}, "limit": 0}]})");
  EXPECT_EQ(all.Get("n")->i, 2);
  EXPECT_TRUE(Find("m", "{}").empty());
}

TEST_F(WriteTest, CatalogCommandsListAndDrop) {
  Insert("c1", R"([{"_id": 1}])");
  Insert("c2", R"([{"_id": 1}])");
  Value cols = Cmd(R"({"listCollections": 1, "filter": {"name": "c2"}})");
  ASSERT_EQ(cols.Get("cursor")->Get("firstBatch")->doc.size(), 1u);
  Value dbs = Cmd(R"({"listDatabases": 1, "nameOnly": true})", "admin");
  bool found = false;
  for (const auto& d : dbs.Get("databases")->doc) found = found || d.value.Get("name")->s == "kova";
  EXPECT_TRUE(found);
  EXPECT_EQ(Code(Cmd(R"({"drop": "c1"})")), 0);
  // Only "c2" is left after the drop, which also relies on the test database holding no other
  // collections.
  EXPECT_EQ(Cmd(R"({"listCollections": 1})").Get("cursor")->Get("firstBatch")->doc.size(), 1u);
  EXPECT_EQ(Code(Cmd(R"({"dropDatabase": 1})")), 0);
  EXPECT_TRUE(Cmd(R"({"listCollections": 1})").Get("cursor")->Get("firstBatch")->doc.empty());
}

}  // namespace
}  // namespace kova::tools::devdb
