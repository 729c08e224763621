/*
 * Checks how indexes are created, listed, enforced, changed and dropped, by sending commands
 * through the fixture and comparing error codes and the documents left. Each test gets its own
 * server, but the steps within a test build on one another, so their order matters. The expiry
 * test also relies on the one-second TTL monitor interval that the fixture sets.
 */
#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

using IndexTest = DevdbTest;

// The definition is pasted as JSON into the indexes array, so it must be a complete index document
// with its own braces.
std::string Create(const std::string& coll, const std::string& def) {
  return R"({"createIndexes": ")" + coll + R"(", "indexes": [)" + def + "]}";
}

TEST_F(IndexTest, CreatingIndexesFollowsTheServerRules) {
  struct Step {
    std::string def;
    int code;
    int after;  // numIndexesAfter when it succeeds
  } steps[] = {
      {R"({"key": {"createdAt": 1}, "name": "createdAt_1", "expireAfterSeconds": 3600})", 0, 2},
      {R"({"key": {"createdAt": 1}, "name": "createdAt_1", "expireAfterSeconds": 3600})", 0, 2},
      {R"({"key": {"createdAt": 1}, "name": "createdAt_1", "expireAfterSeconds": 60})", 85, 0},
      {R"({"key": {"other": 1}, "name": "createdAt_1"})", 86, 0},
      {R"({"key": {"namedConfig.name": 1}, "name": "namedConfig.name_1"})", 0, 3},
      {R"({"key": {"bad": "text"}, "name": "bad"})", 67, 0},
  };
  // Counts include the _id_ index, so the first creation gives 2. Repeating it exactly succeeds
  // and adds nothing; the same name with another expiry gives 85, and with another key 86.
  for (const auto& s : steps) {
    Value r = Cmd(Create("s", s.def));
    EXPECT_EQ(Code(r), s.code) << s.def << Relaxed(r);
    if (!s.code) {
      EXPECT_EQ(r.Get("numIndexesAfter")->i, s.after) << s.def;
    }
  }
  Value list = Cmd(R"({"listIndexes": "s"})");
  std::vector<std::string> names;
  for (const auto& i : list.Get("cursor")->Get("firstBatch")->doc) names.push_back(i.value.Get("name")->s);
  // The refused definitions must have left nothing behind.
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "createdAt_1", "namedConfig.name_1"}));
  EXPECT_EQ(Code(Cmd(R"({"listIndexes": "missing"})")), 26);
}

TEST_F(IndexTest, UniqueIndexesRefuseDuplicatesAlsoWhenBuilt) {
  Insert("u", R"([{"_id": 1, "userID": "a"}, {"_id": 2, "userID": "a"}, {"_id": 3}])");
  // Documents 1 and 2 share "a", so the build is refused. Once 2 is deleted the same command
  // succeeds: document 3 has no userID, but a single missing value is no duplicate.
  EXPECT_EQ(Code(Cmd(Create("u", R"({"key": {"userID": 1}, "name": "userID_1", "unique": true})"))), 11000);
  ASSERT_EQ(Code(Cmd(R"({"delete": "u", "deletes": [{"q": {"_id": 2}, "limit": 1}]})")), 0);
  ASSERT_EQ(Code(Cmd(Create("u", R"({"key": {"userID": 1}, "name": "userID_1", "unique": true})"))), 0);
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {R"({"_id": 4, "userID": "a"})", false},
      {R"({"_id": 5})", false},  // a second document without the field collides on null
      {R"({"_id": 6, "userID": "b"})", true},
  };
  for (const auto& c : cases) {
    Value r = Cmd(R"({"insert": "u", "documents": [)" + c.doc + "]}");
    EXPECT_EQ(r.Get("writeErrors") == nullptr, c.ok) << c.doc;
  }
  // Updates are held to the index as well: moving document 6 from "b" to "a" collides with
  // document 1.
  Value upd = Cmd(R"({"update": "u", "updates": [{"q": {"_id": 6}, "u": {"$set": {"userID": "a"}}}]})");
  ASSERT_NE(upd.Get("writeErrors"), nullptr);
  EXPECT_EQ(upd.Get("writeErrors")->doc[0].value.Get("code")->i, 11000);
  ASSERT_EQ(Code(Cmd(R"({"dropIndexes": "u", "index": "userID_1"})")), 0);
  EXPECT_EQ(Code(Cmd(R"({"dropIndexes": "u", "index": "userID_1"})")), 27);
  // The same duplicate value is accepted once the index is gone.
  EXPECT_EQ(Cmd(R"({"insert": "u", "documents": [{"_id": 7, "userID": "a"}]})").Get("writeErrors"), nullptr);
}

TEST_F(IndexTest, TtlMonitorRemovesExpiredDocumentsAndCollModChangesTheLimit) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto date = [](std::int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})"; };
  // With a limit of 3600 seconds, "old" at two hours is expired, "new" is not, and "nodate" holds
  // a string instead of a date, so it never expires.
  Insert("sessions", "[" + std::string(R"({"_id": "old", "createdAt": )") + date(now - 7200 * 1000) + "}, " +
                         R"({"_id": "new", "createdAt": )" + date(now) + "}, " +
                         R"({"_id": "nodate", "createdAt": "x"}])");
  ASSERT_EQ(
      Code(Cmd(Create("sessions", R"({"key": {"createdAt": 1}, "name": "createdAt_1", "expireAfterSeconds": 3600})"))),
      0);
  auto wait_for = [&](const std::vector<std::string>& ids) {
    // Polls for up to about 10 s, as removal happens in the background. The final read is returned
    // even if it does not match, so a failure shows what was left.
    for (int k = 0; k < 100 && FindIds("sessions", "{}") != ids; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return FindIds("sessions", "{}");
  };
  EXPECT_EQ(wait_for({"new", "nodate"}), (std::vector<std::string>{"new", "nodate"}));
  // A limit of 0 expires a document as soon as its date has passed, so "new", dated at the start
  // of the test, now goes too.
  Value mod = Cmd(R"({"collMod": "sessions", "index": {"keyPattern": {"createdAt": 1}, "expireAfterSeconds": 0}})");
  EXPECT_EQ(mod.Get("expireAfterSeconds_old")->i, 3600);
  EXPECT_EQ(wait_for({"nodate"}), (std::vector<std::string>{"nodate"}));
}

}  // namespace
}  // namespace kova::tools::devdb
