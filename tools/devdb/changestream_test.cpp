/*
 * Opens change streams through the driver and checks which events arrive, in what order and with
 * which fields. Watch opens a stream and returns it in an owner that frees the driver handles,
 * Next polls it for one event, and plain commands make the changes in between. A stream without a
 * token reports only what happens after it was opened, so the tests open it before the writes they
 * expect. The getMore test uses raw commands instead, to set the wait time itself.
 */
#include <future>

#include "tools/devdb/fixture_test.h"

namespace kova::tools::devdb {
namespace {

class ChangeStreamTest : public DevdbTest {
 protected:
  // Owns both driver handles. A copy would free them twice, so Watch hands it out behind a
  // unique_ptr.
  struct Stream {
    mongoc_collection_t* coll = nullptr;
    mongoc_change_stream_t* cs = nullptr;
    ~Stream() {
      mongoc_change_stream_destroy(cs);
      mongoc_collection_destroy(coll);
    }
    // The next event, polling for a few seconds; an empty document when none came.
    Value Next() {
      const bson_t* doc;
      // Watch asks for waits of 100 ms, so 40 quiet rounds come to about four seconds.
      for (int k = 0; k < 40; ++k) {
        // The driver owns the document and may reuse it on the next call, so it is converted at
        // once.
        if (mongoc_change_stream_next(cs, &doc)) return FromBson(doc);
        bson_error_t err;
        // A false result above means either no event yet or a broken stream; only this call tells
        // them apart.
        if (mongoc_change_stream_error_document(cs, &err, nullptr)) {
          ADD_FAILURE() << err.message;
          break;
        }
      }
      return Value::Document();
    }
  };

  // The extra text goes in just before the closing brace, so it must start with a comma and hold
  // complete fields.
  std::unique_ptr<Stream> Watch(const std::string& coll, const std::string& extra = "") {
    mongoc_collection_t* c = mongoc_client_get_collection(client_->c, "kova", coll.c_str());
    bson_t* opts = Json(R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 100)" + extra + "}");
    bson_t* pipeline = Json("{}");
    mongoc_change_stream_t* cs = mongoc_collection_watch(c, pipeline, opts);
    bson_destroy(pipeline);
    bson_destroy(opts);
    auto s = std::make_unique<Stream>();
    s->coll = c;
    s->cs = cs;
    return s;
  }

  // An empty document from Next becomes "none", so a missing event shows up as a readable
  // mismatch.
  static std::string Op(const Value& ev) { return ev.Get("operationType") ? ev.Get("operationType")->s : "none"; }
};

TEST_F(ChangeStreamTest, ReportsEveryChangeOfTheCollection) {
  // This row predates the stream and has no n, so neither its insert nor the multi update below
  // may yield an event for it.
  Insert("ev", R"([{"_id": "keep"}])");
  auto s = Watch("ev");
  Insert("other", R"([{"_id": "elsewhere"}])");
  Insert("ev", R"([{"_id": "a", "n": 1}, {"_id": "b", "n": 1}])");
  // The nested field is expected back under its dotted path "s.t", not as a document s.
  Cmd(R"({"update": "ev", "updates": [{"q": {"_id": "a"}, "u": {"$set": {"n": 2, "s.t": 1}, "$unset": {"gone": ""}}}]})");
  // One command, but an event is expected for each document it changes: first a, then b.
  Cmd(R"({"update": "ev", "updates": [{"q": {"n": {"$gte": 1}}, "u": {"$set": {"all": true}}, "multi": true}]})");
  Cmd(R"({"update": "ev", "updates": [{"q": {"_id": "b"}, "u": {"whole": 1}}]})");
  Cmd(R"({"delete": "ev", "deletes": [{"q": {"_id": "a"}, "limit": 1}]})");

  // An empty full or updated field means that part is not checked, and "null" means fullDocument
  // must be present but null. Lookups happen at reading time, after all the writes: updates of a
  // find nothing, and the update of b already shows the later replacement.
  struct Want {
    std::string op, id, full, updated;
  } wants[] = {
      {"insert", "a", R"({ "_id" : "a", "n" : 1 })", ""},
      {"insert", "b", R"({ "_id" : "b", "n" : 1 })", ""},
      {"update", "a", "null", R"({ "n" : 2, "s.t" : 1 })"},  // looked up after the later delete
      {"update", "a", "null", R"({ "all" : true })"},
      {"update", "b", R"({ "_id" : "b", "whole" : 1 })", R"({ "all" : true })"},
      {"replace", "b", R"({ "_id" : "b", "whole" : 1 })", ""},
      {"delete", "a", "", ""},
  };
  for (const auto& w : wants) {
    Value ev = s->Next();
    // Stops here on a wrong or missing event, because the lines below follow pointers into fields
    // that an empty document lacks.
    ASSERT_EQ(Op(ev), w.op) << Relaxed(ev);
    EXPECT_EQ(ev.Get("documentKey")->Get("_id")->s, w.id);
    EXPECT_EQ(ev.Get("ns")->Get("coll")->s, "ev");
    EXPECT_EQ(ev.Get("clusterTime")->type, Type::Timestamp);
    EXPECT_NE(ev.Get("_id")->Get("_data"), nullptr);
    if (!w.full.empty()) {
      const Value* full = ev.Get("fullDocument");
      ASSERT_NE(full, nullptr) << Relaxed(ev);
      EXPECT_EQ(full->type == Type::Null ? "null" : Relaxed(*full), w.full) << Relaxed(ev);
    }
    if (!w.updated.empty()) {
      EXPECT_EQ(Relaxed(*ev.Get("updateDescription")->Get("updatedFields")), w.updated);
      EXPECT_NE(ev.Get("updateDescription")->Get("truncatedArrays"), nullptr);
    }
  }
}

TEST_F(ChangeStreamTest, DropInvalidatesAndTokensResume) {
  Insert("r", R"([{"_id": 0}])");
  auto s = Watch("r");
  Insert("r", R"([{"_id": 1}, {"_id": 2}])");
  Value first = s->Next();
  ASSERT_EQ(Op(first), "insert");
  // The drop comes before the second insert is read, so the stream must still deliver that insert
  // ahead of the drop and the invalidate.
  Cmd(R"({"drop": "r"})");
  EXPECT_EQ(s->Next().Get("documentKey")->Get("_id")->i, 2);
  EXPECT_EQ(Op(s->Next()), "drop");
  Value inv = s->Next();
  EXPECT_EQ(Op(inv), "invalidate");

  // The token belongs to the insert of 1, so the resumed stream must begin with 2, although the
  // collection has been dropped by then.
  std::string token = Relaxed(*first.Get("_id"));
  auto resumed = Watch("r", R"(, "resumeAfter": )" + token);
  EXPECT_EQ(resumed->Next().Get("documentKey")->Get("_id")->i, 2);

  // The token of an invalidate event is refused by resumeAfter with code 260 but accepted by
  // startAfter, which then sees the newly created collection.
  Value refused = Cmd(R"({"aggregate": "r", "cursor": {}, "pipeline": [{"$changeStream": {"resumeAfter": )" +
                      Relaxed(*inv.Get("_id")) + "}}]}");
  EXPECT_EQ(Code(refused), 260);
  auto after = Watch("r", R"(, "startAfter": )" + Relaxed(*inv.Get("_id")));
  Insert("r", R"([{"_id": 3}])");
  EXPECT_EQ(after->Next().Get("documentKey")->Get("_id")->i, 3);
}

TEST_F(ChangeStreamTest, GetMoreWaitsWithoutBlockingOthers) {
  Value open = Cmd(R"({"aggregate": "w", "cursor": {}, "pipeline": [{"$changeStream": {}}]})");
  ASSERT_EQ(Code(open), 0) << Relaxed(open);
  EXPECT_NE(open.Get("cursor")->Get("postBatchResumeToken"), nullptr);
  std::int64_t id = open.Get("cursor")->Get("id")->i;
  // Left open after maxTimeMS so that each call can add its own limit and the closing brace.
  std::string more =
      R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "w", "maxTimeMS": )";

  Value empty = Cmd(more + "50}");
  EXPECT_TRUE(empty.Get("cursor")->Get("nextBatch")->doc.empty());
  // Even an empty batch must carry a token, so that a client can move its resume point while
  // nothing happens.
  EXPECT_NE(empty.Get("cursor")->Get("postBatchResumeToken"), nullptr);

  // The waiting call runs on another thread and a driver client must not be shared between
  // threads, so it gets its own.
  Client waiter(Uri(kRoot, kRootPassword));
  auto pending = std::async(std::launch::async, [&] { return waiter.Cmd("kova", more + "20000}"); });
  // Gives the getMore time to start waiting; if the insert came first, the test would not show
  // that a wait can be interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  Insert("w", R"([{"_id": "x"}])");
  EXPECT_EQ(Code(Cmd(R"({"ping": 1})", "admin")), 0);
  // Had the insert been held up behind the getMore, it would have taken most of that call's 20
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  Value got = pending.get();
  ASSERT_EQ(got.Get("cursor")->Get("nextBatch")->doc.size(), 1u) << Relaxed(got);
  // Staying below 20 seconds shows that the event ended the wait, not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST_F(ChangeStreamTest, TtlRemovalsAreDeleteEvents) {
  // The row is dated now and the index expires it after 1 second, so its insert can be seen before
  // its removal.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  ASSERT_EQ(
      Code(
          Cmd(R"({"createIndexes": "ttl", "indexes": [{"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 1}]})")),
      0);
  auto s = Watch("ttl");
  Insert("ttl", R"([{"_id": "s", "at": {"$date": {"$numberLong": ")" + std::to_string(now) + R"("}}}])");
  EXPECT_EQ(Op(s->Next()), "insert");
  Value ev;
  // Five polls of about four seconds each leave the background removal up to some 20 seconds.
  for (int k = 0; k < 5 && Op(ev) != "delete"; ++k) ev = s->Next();
  EXPECT_EQ(Op(ev), "delete");
}

}  // namespace
}  // namespace kova::tools::devdb
