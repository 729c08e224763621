/*
 * Runs the mirror against a test database and checks the replica by reading it directly. Writes go
 * to production through the store's own collections, and since the watchers copy them on other
 * threads, results are polled with Eventually instead of being read once. Log counts stand in for
 * watcher state that cannot be seen from outside. The fixture's context drives the mirrors and is
 * cancelled at teardown.
 */
#include <gmock/gmock.h>

#include "pkg/dal/mgo/core.h"
#include "pkg/dal/mgo/devdb_fixture.h"

namespace kova::dal::mgo {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::J;
using testing::StorageTest;
namespace filter = queries::filter;
namespace update = queries::update;

class MirrorTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx = c;
    cancel_ = cancel;
  }
  void TearDown() override {
    // Cancelled first, so the watchers are told to stop before the base fixture takes down what
    // they use.
    cancel_();
    StorageTest::TearDown();
  }
  PersistentPtr OpenWithReplica(std::vector<Option> extra = {}) {
    auto s = Open(std::move(extra));
    if (!s) return nullptr;
    auto err = s->WithReplica(ctx, log_, ReplicaOptions());
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return s;
  }
  std::vector<Doc> Replica(const std::string& coll, const std::string& id) {
    return All("kova_replica", coll, Doc::Adopt(BCON_NEW("_id", BCON_UTF8(id.c_str()))));
  }
  std::string Field(const Doc& d, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, d.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return "<none>";
    return bson_iter_utf8(&it, nullptr);
  }
  // The first name of the replica copy of a user, "<gone>" without one.
  std::string ReplicaName(const std::string& id) {
    auto docs = Replica("users", id);
    return docs.empty() ? "<gone>" : Field(docs[0], "firstName");
  }

  Ctx ctx;
  context::CancelFunc cancel_;
};

TEST_F(MirrorTest, InsertUpdateDeleteReachTheReplica) {
  auto s = OpenWithReplica();
  ASSERT_TRUE(s);
  // One start line per mirrored collection, nine in all.
  EXPECT_TRUE(Eventually([&] { return log_->Count(logger::Level::Info, "watch run") == 9; }));
  auto users = s->Users();
  models::User u;
  u.FirstName = "Ann";
  u.Title = "Dr";
  auto id = users->InsertOne(ctx, u);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(Eventually([&] { return ReplicaName(*id) == "Ann"; }));

  auto byID = filter::NewFilters(filter::WhereID().Equal(*id));
  ASSERT_EQ(users->UpdateOne(ctx, byID, update::NewUpdate(update::Field("firstName").Set("Bea"))), nullptr);
  EXPECT_TRUE(Eventually([&] { return ReplicaName(*id) == "Bea"; }));

  ASSERT_EQ(users->UpdateOne(ctx, byID, update::NewUpdate(update::Field("title").Unset())), nullptr);
  EXPECT_TRUE(Eventually([&] {
    // The emptiness test must stay first, as indexing the result of an empty query would be
    // invalid.
    return !Replica("users", *id).empty() && Field(Replica("users", *id)[0], "title") == "<none>";
  })) << "removed fields are mirrored";

  // A limit of 0 deletes every match. Emptying the replica behind the mirror's back leaves the
  // next update event without a document to change, so only the upsert can bring it back.
  Command("kova_replica", J(R"({"delete": "users", "deletes": [{"q": {}, "limit": 0}]})"));
  ASSERT_EQ(users->UpdateOne(ctx, byID, update::NewUpdate(update::Field("firstName").Set("Cy"))), nullptr);
  EXPECT_TRUE(Eventually([&] { return ReplicaName(*id) == "Cy"; })) << "an update creates a missing copy";

  ASSERT_EQ(users->DeleteOne(ctx, byID), nullptr);
  EXPECT_TRUE(Eventually([&] { return ReplicaName(*id) == "<gone>"; }));
}

TEST_F(MirrorTest, ExpiredSessionsLeaveTheReplica) {
  auto s = OpenWithReplica({WithSessionTTL(2)});
  ASSERT_TRUE(s);
  models::Session session{"", "cookie", "u", detail::Now()};
  auto id = s->Sessions()->InsertOne(ctx, session);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(Eventually([&] { return Replica("sessions", *id).size() == 1; }));
  // Nothing here deletes the session; expiry does it, and the replica follows by the resulting
  // delete event. The longer limit leaves time for that.
  EXPECT_TRUE(Eventually([&] { return Replica("sessions", *id).empty(); }, 30s));
}

TEST_F(MirrorTest, NewConsumerTakesEffect) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto other = NewPersistent(context::Background(), log_, ReplicaOptions("kova_other"));
  ASSERT_TRUE(other.ok());
  auto first = NewPersistent(context::Background(), log_, ReplicaOptions("kova_replica"));
  ASSERT_TRUE(first.ok());
  // The stream is built by hand to keep hold of the Streamer. WithProducer comes before
  // WithTarget, which needs its handle.
  auto stream =
      NewChangeStream(log_, {WithProducer(s->ProdDB()), WithConsumer((*first)->ProdDB()), WithTarget(ctx, "devices")});
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ((*stream)->Run(ctx), nullptr);
  // Switched before the insert, so the event has to land in the second replica.
  ASSERT_EQ((*stream)->SetConsumer((*other)->ProdDB()), nullptr);
  models::Device d;
  auto id = s->Devices()->InsertOne(ctx, d);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(Eventually([&] { return All("kova_other", "devices").size() == 1; }));
  // Meaningful only after the wait above, which shows that the event has been applied.
  EXPECT_TRUE(All("kova_replica", "devices").empty());
  EXPECT_EQ((*stream)->SetConsumer(nullptr), ErrInvalidConsumer);
  EXPECT_EQ((*stream)->SetProducer(nullptr), ErrInvalidProducer);
}

TEST_F(MirrorTest, SetupRefusals) {
  // An empty target list is accepted at construction; only Run refuses it.
  auto none = NewChangeStream(log_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Run(ctx), ErrNoTargetsDefined);
  // Without a producer the target fails before it tries to open a stream, and that error comes
  // back unwrapped.
  auto early = NewChangeStream(log_, {WithTarget(ctx, "users")});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.err(), ErrInvalidProducer);
}

TEST_F(MirrorTest, RecoversAfterTheStreamEnds) {
  auto s = OpenWithReplica();
  ASSERT_TRUE(s);
  auto devices = s->Devices();
  models::Device d;
  auto first = devices->InsertOne(ctx, d);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Eventually([&] { return Replica("devices", *first).size() == 1; }));

  Command("kova", J(R"({"drop": "devices"})"));  // ends the stream with an invalidation
  // This may be written before the watcher has reopened. It still arrives, because the new stream
  // starts after the invalidate event rather than at the present moment.
  auto second = devices->InsertOne(ctx, d);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(Eventually([&] { return Replica("devices", *second).size() == 1; }));
  auto third = devices->InsertOne(ctx, d);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(Eventually([&] { return Replica("devices", *third).size() == 1; }));
}

TEST_F(MirrorTest, LostResumePointResynchronisesTheReplica) {
  auto s = OpenWithReplica();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return log_->Count(logger::Level::Info, "watch run") == 9; }));
  auto users = s->Users();
  models::User u;
  u.FirstName = u.UserID = "Ann";
  auto ann = users->InsertOne(ctx, u);
  u.FirstName = u.UserID = "Bea";
  auto bea = users->InsertOne(ctx, u);
  ASSERT_TRUE(ann.ok() && bea.ok());
  ASSERT_TRUE(Eventually([&] { return ReplicaName(*ann) == "Ann" && ReplicaName(*bea) == "Bea"; }));

  // The replica misses what happened while the mirror could not follow.
  Command("kova_replica", J(R"({"delete": "users", "deletes": [{"q": {"firstName": "Ann"}, "limit": 1}]})"));
  Command("kova_replica",
          J(R"({"update": "users", "updates": [{"q": {"firstName": "Bea"}, "u": {"$set": {"firstName": "Old"}}}]})"));
  // With Ann missing and Bea outdated, this extra document completes the three kinds of
  // divergence: the copy has to insert one, overwrite one and delete one.
  Command("kova_replica", J(R"({"insert": "users", "documents": [{"_id": "stale", "firstName": "Zed"}]})"));
  Command("admin", J(R"({"devdbDropChangeHistory": 1})"));
  // Cy can reach the replica by the copy, by its own insert event or by both. The duplicate key
  // count further down checks that the double case is not logged as an error.
  u.FirstName = u.UserID = "Cy";
  auto cy = users->InsertOne(ctx, u);
  ASSERT_TRUE(cy.ok());

  EXPECT_TRUE(Eventually([&] {
    return ReplicaName(*ann) == "Ann" && ReplicaName(*bea) == "Bea" && ReplicaName(*cy) == "Cy" &&
           ReplicaName("stale") == "<gone>";
  })) << ReplicaName(*ann)
      << " " << ReplicaName(*bea) << " " << ReplicaName(*cy) << " " << ReplicaName("stale");
  EXPECT_GE(log_->Count(logger::Level::Warn, "[ChangeStream] collection: { users }, resume point lost"), 1u);
  EXPECT_EQ(log_->Count(logger::Level::Error, "duplicate key"), 0u);

  u.FirstName = u.UserID = "Dee";  // and the mirror goes on live
  auto dee = users->InsertOne(ctx, u);
  ASSERT_TRUE(dee.ok());
  EXPECT_TRUE(Eventually([&] { return ReplicaName(*dee) == "Dee"; }));
}

TEST_F(MirrorTest, ReconnectedProductionKeepsMirroring) {
  auto s = OpenWithReplica();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Commander()->Reconnect(ctx, "kova", testing::kRoot, testing::kRootPassword), nullptr);
  EXPECT_EQ(log_->Count(logger::Level::Info, "[ChangeStream] Set new producer connection"), 1u);
  ASSERT_EQ(s->Commander()->Reconnect(ctx, "kova_replica", testing::kRoot, testing::kRootPassword), nullptr);
  EXPECT_EQ(log_->Count(logger::Level::Info, "[ChangeStream] Set new consumer connection"), 1u);
  models::WiegandInSettings w;
  // Inserted after both reconnects, so it arrives only if the mirror has survived the change of
  // the production and the replica connection.
  auto id = s->WiegandInSettings()->InsertOne(ctx, w);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(Eventually([&] { return Replica("wiegandInSettings", *id).size() == 1; }));
}

TEST_F(MirrorTest, CancellationEndsEveryWatcher) {
  auto s = OpenWithReplica();
  ASSERT_TRUE(s);
  cancel_();
  // The store is still alive at this point, so the watchers end through their context and not
  // through the destructor.
  EXPECT_TRUE(Eventually([&] { return log_->Count(logger::Level::Info, "watch completed") == 9; }));
  EXPECT_EQ(log_->Count(logger::Level::Info, "[ChangeStream] collection: { eventLog } watch completed"), 1u);
}

}  // namespace
}  // namespace kova::dal::mgo
