/*
 * Runs the storage against a real database server and checks start-up, indexes, option errors,
 * outages, the move of an old passphrase and shutdown. Tests open a storage through the fixture or
 * NewPersistent, then compare what it reports with what raw commands find in the database. Several
 * of them stop and restart the server, and count log lines to show which path was taken. IndexTest
 * adds helpers that read the indexes back from the server.
 */
#include <gmock/gmock.h>

#include <future>
#include <map>

#include "pkg/config/fields.h"
#include "pkg/dal/mgo/core.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/mgo/indexes.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"

namespace kova::dal::mgo {
namespace {

using namespace std::chrono_literals;
using testing::J;
using testing::kRoot;
using testing::kRootPassword;
using testing::StorageTest;
namespace filter = queries::filter;

// Reads the indexes with raw commands, so the expectations do not rest on the index code being
// tested.
class IndexTest : public StorageTest {
 protected:
  // Index names per collection, "_id_" left out.
  std::map<std::string, std::vector<std::string>> Indexes() {
    // Gets an entry only when a named index is found, so a collection that is missing or has just
    // "_id_" does not appear at all.
    std::map<std::string, std::vector<std::string>> out;
    // The storage's nine collections, and three that CreationStopsAtFirstFailure uses.
    for (const char* c : {kUsers, kSessions, kSystemSettings, kDevices, kDeviceConfigTemplates, kAuditLogs,
                          kTransactionLogs, kEventLog, kWiegandInSettings, "a", "b", "c"}) {
      Doc reply = Command("kova", J(std::string(R"({"listIndexes": ")") + c + R"("})"), false);
      bson_iter_t it;
      bson_iter_t batch;
      // For a missing collection the reply has no cursor, and the loop goes on to the next name.
      // On success `it` is reused and now walks the elements of the batch.
      if (!bson_iter_init(&it, reply.get()) || !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
          !bson_iter_recurse(&batch, &it)) {
        continue;
      }
      while (bson_iter_next(&it)) {
        bson_iter_t name;
        bson_iter_t doc;
        bson_iter_recurse(&it, &doc);
        if (bson_iter_find(&doc, "name") && std::string(bson_iter_utf8(&doc, nullptr)) != "_id_") {
          out[c].push_back(bson_iter_utf8(&doc, nullptr));
        }
        (void)name;
      }
    }
    return out;
  }
  // Gives the first expiry found in the reply in seconds, or -1 when no index of the collection
  // has one.
  std::int64_t SessionExpiry() {
    Doc reply = Command("kova", J(R"({"listIndexes": "sessions"})"));
    char* json = bson_as_relaxed_extended_json(reply.get(), nullptr);
    std::string text = json;
    bson_free(json);
    auto at = text.find("\"expireAfterSeconds\" : ");
    if (at == std::string::npos) return -1;
    // The searched text is 23 characters long: 20 for the quoted key and 3 for " : ". From
    // `"expireAfterSeconds" : 3600 }` stoll reads 3600 and stops at the space.
    return std::stoll(text.substr(at + 23));
  }
};

TEST_F(IndexTest, FreshStartCreatesFortyEightAndSecondStartNone) {
  auto first = Open();
  ASSERT_TRUE(first);
  auto indexes = Indexes();
  std::map<std::string, std::size_t> counts;
  std::size_t total = 0;
  for (auto& [c, names] : indexes) {
    if (names.empty()) continue;
    counts[c] = names.size();
    total += names.size();
  }
  // The sum of the table below: 10 + 9 + 1 + 1 + 22 + 4 + 1. Comparing the whole map also shows
  // that the settings and template collections have no index beyond "_id_".
  EXPECT_EQ(total, 48u);
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"auditLogs", 10},
                                                        {"devices", 9},
                                                        {"eventLog", 1},
                                                        {"sessions", 1},
                                                        {"transactionLogs", 22},
                                                        {"users", 4},
                                                        {"wiegandInSettings", 1}}));
  EXPECT_THAT(indexes["users"], ::testing::Contains("userID_1"));
  EXPECT_THAT(indexes["devices"], ::testing::Contains("namedConfig.name_1"));
  // Opened on the same database while the first storage is still alive. Equal maps mean that
  // nothing was added, dropped or renamed.
  auto second = Open();
  ASSERT_TRUE(second);
  EXPECT_EQ(Indexes(), indexes);
}

TEST_F(IndexTest, DuplicateUserIDIsRefused) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto ctx = context::Background();
  for (std::string id : {"", "u-1"}) {
    models::User a;
    a.UserID = id;
    // Must succeed, or the refusal of the same record below would prove nothing about duplicates.
    ASSERT_TRUE(s->Users()->InsertOne(ctx, a).ok());
    auto dup = s->Users()->InsertOne(ctx, a);
    ASSERT_FALSE(dup.ok()) << "userID " << id;
    // Checks the kind of error too, since a lost connection would also make the second insert
    // fail.
    EXPECT_TRUE(IsDuplicateKey(dup.err())) << errors::Text(dup.err());
  }
}

TEST_F(IndexTest, ExpiringIndexRemovesOldSessions) {
  auto s = Open({WithSessionTTL(1)});
  ASSERT_TRUE(s);
  auto ctx = context::Background();
  // With an expiry of one second, this session ran out almost an hour ago, while the next one,
  // dated an hour ahead, has more than an hour left.
  models::Session old{"", "c-old", "u1", detail::Now() - 1h};
  models::Session fresh{"", "c-new", "u2", detail::Now() + 1h};
  ASSERT_TRUE(s->Sessions()->InsertOne(ctx, old).ok());
  ASSERT_TRUE(s->Sessions()->InsertOne(ctx, fresh).ok());
  // The server removes expired documents in a background pass, not at the moment they expire,
  // hence the wait.
  EXPECT_TRUE(testing::Eventually([&] { return All("kova", "sessions").size() == 1; }, 20s));
  auto left = s->Sessions()->FindOne(ctx, filter::NewFilters(), {});
  ASSERT_TRUE(left.ok() && *left);
  EXPECT_EQ((*left)->Cookie, "c-new");
}

// The second start finds an expiring index with another value and has to change it; keeping the
// existing index would leave 3600.
TEST_F(IndexTest, ChangedSessionTTLTakesEffect) {
  ASSERT_TRUE(Open({WithSessionTTL(3600)}));
  EXPECT_EQ(SessionExpiry(), 3600);
  ASSERT_TRUE(Open({WithSessionTTL(60)}));
  EXPECT_EQ(SessionExpiry(), 60);
}

TEST_F(IndexTest, CreationStopsAtFirstFailure) {
  // A negative expiry is refused, which makes the middle one of the three indexes below fail.
  Doc bad = Doc::Adopt(BCON_NEW("expireAfterSeconds", BCON_INT32(-1)));
  auto s = Open();
  ASSERT_TRUE(s);
  auto err = createIndexes(context::Background(), s->ProdDB(),
                           {newIndex("a", "x"), newIndex("b", "y", {withOptions(bad)}), newIndex("c", "z")});
  ASSERT_NE(err, nullptr);
  // The text has no "[KOVA DB]" prefix because createIndexes is called directly; Init is what adds
  // it.
  EXPECT_EQ(errors::Text(err), "expireAfterSeconds must be a non-negative number");
  auto created = Indexes();
  // The index before the failure stays and the one after it is never tried. "x_1" is the name of
  // an ascending index on "x".
  EXPECT_EQ(created["a"], std::vector<std::string>{"x_1"});
  EXPECT_EQ(created.count("c"), 0u);
}

// Needs no server: each case fails while the options are applied, before any connection is
// attempted.
TEST_F(StorageTest, OptionsRefusals) {
  struct Case {
    std::vector<Option> options;
    std::string text;
  };
  // The first two cases expect an empty name in the prefix: one refuses the name itself, the other
  // fails on the connection string before the name is applied. The later cases set the name first.
  // The numeric ones use either zero or a negative value, both outside the allowed range.
  std::vector<Case> cases{
      {{DBName("")}, "[ DB] apply options error: [STORAGE] Database name is empty"},
      {{ConnectionString(""), DBName("kova")}, "[ DB] apply options error: [STORAGE] Connection string is empty"},
      {{DBName("kova"), WithCredential("", "x")},
       "[KOVA DB] apply options error: [STORAGE] Invalid username or password"},
      {{DBName("kova"), WithCredential("u", "")},
       "[KOVA DB] apply options error: [STORAGE] Invalid username or password"},
      {{DBName("kova"), WithSocketTimeout(0ms)},
       "[KOVA DB] apply options error: [STORAGE] Socket timeout must by positive number"},
      {{DBName("kova"), WithConnectTimeout(-1ms)},
       "[KOVA DB] apply options error: [STORAGE] Connect timeout must by positive number"},
      {{DBName("kova"), WithServerSelectionTimeout(0ms)},
       "[KOVA DB] apply options error: [STORAGE] Server selection timeout must by positive number"},
      {{DBName("kova"), SetMaxPoolSize(0)},
       "[KOVA DB] apply options error: [STORAGE] Max pool size must by positive number"},
      {{DBName("kova"), WithConnectionTimeout(0ms)},
       "[KOVA DB] apply options error: [STORAGE] Connection timeout must by positive number"},
      {{DBName("kova"), WithPingTimeout(-1ms)},
       "[KOVA DB] apply options error: [STORAGE] Ping timeout must by positive number"},
  };
  for (const auto& c : cases) {
    auto p = NewPersistent(context::Background(), log_, c.options);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(errors::Text(p.err()), c.text);
  }
}

// Tells the two steps of connecting apart by their error texts: reaching the server, then the
// ping.
TEST_F(StorageTest, ConnectionErrorTexts) {
  auto uri = NewPersistent(context::Background(), log_, {DBName("kova"), ConnectionString("nonsense://x")});
  ASSERT_FALSE(uri.ok());
  EXPECT_THAT(errors::Text(uri.err()), ::testing::StartsWith("[KOVA DB] connection initializetion error: "));

  // The server is reachable here, so the first step passes and the wrong password shows only at
  // the ping.
  auto refused = NewPersistent(context::Background(), log_,
                               {DBName("kova"), ConnectionString(server_->Uri()), WithCredential(kRoot, "wrong")});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(errors::Text(refused.err()), ::testing::StartsWith("[KOVA DB] send ping error: "));

  // Leaves the counts below to the third attempt alone.
  log_->Clear();
  // Read while the server still runs, to have an address where nothing listens after the stop.
  std::string address = server_->address();
  server_->Stop();
  auto started = std::chrono::steady_clock::now();
  // The bounds are far apart on purpose: 500 ms for the connection step and 30 s for the ping.
  // Ending within 5 s shows that the short one applied.
  auto unreachable = NewPersistent(context::Background(), log_,
                                   {DBName("kova"), ConnectionString("mongodb://" + address + "/"),
                                    WithCredential("admin", std::string(config::kProdPassword)),
                                    WithConnectionTimeout(500ms), WithPingTimeout(30s)});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the connection step has its own bound";
  EXPECT_THAT(errors::Text(unreachable.err()), ::testing::StartsWith("[KOVA DB] connection initializetion error: "));
  // No WithRetry is given, so the retry yields a warning and no connection, and Init returns the
  // error of the first attempt.
  EXPECT_EQ(log_->Count(logger::Level::Warn, "the retry function is not initialized"), 1u);
  EXPECT_EQ(log_->Count(logger::Level::Warn, "built-in default credential"), 1u);
}

// No storage call is made between the stop and the "lost" line, so the loss has to be noticed
// without one.
TEST_F(StorageTest, LosingAndRegainingTheDatabaseAreLoggedWhenTheyHappen) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Users()->CountDocuments(context::Background(), filter::NewFilters()).ok());
  server_->Stop();
  EXPECT_TRUE(testing::Eventually(
      [&] { return log_->Count(logger::Level::Warn, "[KOVA DB] database connection lost") == 1; }, 4s));
  // Shows that the "restored" line counted below comes from the restart and not from the first
  // connection.
  EXPECT_EQ(log_->Count(logger::Level::Info, "[KOVA DB] database connection restored"), 0u);
  server_->Restart();
  EXPECT_TRUE(testing::Eventually(
      [&] { return log_->Count(logger::Level::Info, "[KOVA DB] database connection restored") == 1; }, 4s));
  // The same storage object works again; it is not reopened.
  EXPECT_TRUE(s->Users()->CountDocuments(context::Background(), filter::NewFilters()).ok());
}

// While the database is gone, a call waits for it at most the connection time-out, not the
// driver's (much longer) server selection, and fails with cause 5000; once it is back, calls
// go through again, and one made meanwhile rides out a short absence.
TEST_F(StorageTest, CallsDuringAnOutageEndWithinTheConnectionTimeOut) {
  // The driver may search for a server for 600 s, while the connection time-out is 1 s, so a call
  // that ends soon must have used the second.
  auto s = Open({WithServerSelectionTimeout(600s), WithConnectionTimeout(1s)});
  ASSERT_TRUE(s);
  auto count = [&] { return s->Users()->CountDocuments(context::Background(), filter::NewFilters()); };
  ASSERT_TRUE(count().ok());
  server_->Stop();
  // Waits until the loss is known, so that the calls below start during the outage and not on a
  // connection still thought to be good.
  ASSERT_TRUE(testing::Eventually(
      [&] { return log_->Count(logger::Level::Warn, "[KOVA DB] database connection lost") == 1; }, 10s));
  for (int i = 0; i < 3; ++i) {
    // Runs on a thread of its own so that a call that does not return can be told by the wait
    // below.
    auto call = std::async(std::launch::async, count);
    // A guard against hanging, far below the driver's own time-out; not a latency bound.
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "a call waited on the driver's time-out";
    auto got = call.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errors::CodeOf(got.err()), errors::cause::InternalError);
    EXPECT_NE(errors::Text(got.err()).find("the database is not reachable"), std::string::npos);
  }
  server_->Restart();
  EXPECT_TRUE(testing::Eventually([&] { return count().ok(); }, 20s));

  // A second storage on the same server, this time with a connection time-out long enough to
  // outlast the restart. The first one stays open.
  auto patient = Open({WithServerSelectionTimeout(600s), WithConnectionTimeout(60s)});
  ASSERT_TRUE(patient);
  // Counts the users like `count` above, through the second storage.
  auto inserted = [&] { return patient->Users()->CountDocuments(context::Background(), filter::NewFilters()); };
  ASSERT_TRUE(inserted().ok());
  server_->Stop();
  // Three lines in all: one from the first outage, when just `s` was open, and two from this one,
  // as both storages lose the server.
  ASSERT_TRUE(testing::Eventually(
      [&] { return log_->Count(logger::Level::Warn, "[KOVA DB] database connection lost") == 3; }, 10s));
  // Started before the restart, so the call can meet the server while it is away and has to wait
  // for it.
  auto waiting = std::async(std::launch::async, inserted);
  server_->Restart();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok()) << "a short absence is waited out";
}

// The unknown option in the address makes the driver complain without refusing it, so the start
// succeeds and the complaint can be looked for in the log.
TEST_F(StorageTest, DriverLinesGoThroughTheLogger) {
  auto p = NewPersistent(
      context::Background(), log_,
      {DBName("kova"), ConnectionString(server_->Uri() + "&notAnOption=1"), WithCredential(kRoot, kRootPassword)});
  ASSERT_TRUE(p.ok()) << errors::Text(p.err());
  auto warnings = log_->Messages(logger::Level::Warn);
  EXPECT_THAT(warnings, ::testing::Contains(
                            ::testing::AllOf(::testing::StartsWith("[MONGOC "), ::testing::HasSubstr("URI option"))));
}

TEST_F(StorageTest, SessionExpiryIsRefusedOnlyByTheStore) {
  EXPECT_TRUE(Open({WithSessionTTL(0)})) << "expiring at once is allowed";
  // The value passes the options and is refused when the index is created, which is why the text
  // below names the indexes and not the options.
  auto negative = NewPersistent(context::Background(), log_, [&] {
    auto o = ProdOptions();
    o.push_back(WithSessionTTL(-1));
    return o;
  }());
  ASSERT_FALSE(negative.ok());
  EXPECT_THAT(errors::Text(negative.err()), ::testing::StartsWith("[KOVA DB] indexes creation error: "));
}

// Follows both attempts: the stored password replaces the configured one and is refused, then the
// retry connects with the configured one.
TEST_F(StorageTest, RetryWithConfiguredCredentialAfterWrongStoredOne) {
  auto keychain = security::keyring::New(dir_ / "keys" / "store.json");
  auto hash = security::encryption::New("checksum-key");
  ASSERT_EQ(keychain->Set("kova", kRoot, "not-the-passphrase"), nullptr);
  auto options = ProdOptions();
  options.push_back(WithKeychain(keychain, hash, "kova"));
  options.push_back(WithRetry(kRoot, kRootPassword));
  auto p = NewPersistent(context::Background(), log_, options);
  ASSERT_TRUE(p.ok()) << errors::Text(p.err());
  EXPECT_EQ(log_->Count(logger::Level::Info, "[KOVA DB SECURITY] override default credential by native storage"), 1u);
  EXPECT_EQ(log_->Count(logger::Level::Info, "[KOVA DB SECURITY] retry connection attempt"), 1u);
  // Exactly one refusal: the first attempt failed and the retry did not.
  EXPECT_EQ(log_->Count(logger::Level::Warn, "Authentication failed"), 1u);
  // Shows that the repositories were built on the connection the retry returned.
  auto n = (*p)->Users()->CountDocuments(context::Background(), filter::NewFilters());
  ASSERT_TRUE(n.ok()) << errors::Text(n.err());
  EXPECT_EQ(*n, 0);
}

// The store has no entry for the service, so the credential from the options must stay in use and
// the start succeed.
TEST_F(StorageTest, KeychainWithoutEntryKeepsConfiguredCredential) {
  auto keychain = security::keyring::New(dir_ / "keys" / "store.json");
  auto options = ProdOptions();
  options.push_back(WithKeychain(keychain, security::encryption::New("k"), "kova"));
  auto p = NewPersistent(context::Background(), log_, options);
  ASSERT_TRUE(p.ok()) << errors::Text(p.err());
  EXPECT_EQ(log_->Count(logger::Level::Info, "[KOVA DB SECURITY] use default credential"), 1u);
}

TEST_F(StorageTest, LegacyPassphraseMovesToCredentialStore) {
  // A first start without a credential store; the old document is then written by a raw command,
  // past the repositories.
  ASSERT_TRUE(Open());
  Command(
      "kova",
      J(R"({"insert": "systemSettings", "documents": [{"_id": "", "passphrase": "site-pass", "language": "en"}]})"));
  auto keychain = security::keyring::New(dir_ / "keys" / "store.json");
  auto options = ProdOptions();
  options.push_back(WithKeychain(keychain, security::encryption::New("k"), "kova"));
  auto p = NewPersistent(context::Background(), log_, options);
  ASSERT_TRUE(p.ok()) << errors::Text(p.err());
  auto entry = keychain->Get("kova");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->secret, "site-pass");
  // The store had no entry and so no user name, and the move fell back to the configured user.
  EXPECT_EQ(entry->user, kRoot);
  auto docs = All("kova", "systemSettings");
  ASSERT_EQ(docs.size(), 1u);
  // Only the field is removed: the document itself and its language setting remain.
  EXPECT_FALSE(bson_has_field(docs[0].get(), "passphrase"));
  EXPECT_TRUE(bson_has_field(docs[0].get(), "language"));
}

TEST_F(StorageTest, LegacyPassphraseLeavesTheReplicaAtEveryStart) {
  ASSERT_TRUE(Open());
  const std::string legacy =
      R"({"insert": "systemSettings", "documents": [{"_id": "", "passphrase": "site-pass", "language": "en"}]})";
  Command("kova", J(legacy));
  Command("kova_replica", J(legacy));  // copied there by an older mirror
  auto keychain = security::keyring::New(dir_ / "keys" / "store.json");
  auto options = ProdOptions();
  options.push_back(WithKeychain(keychain, security::encryption::New("k"), "kova"));
  options.push_back(WithRetry(kRoot, kRootPassword));  // the moved passphrase is not this server's
  // At the first start the store is empty and the configured password connects; "site-pass" is
  // then moved into the store. The second start tries it, is refused, and gets in through the
  // retry.
  for (int start = 0; start < 2; ++start) {
    auto p = NewPersistent(context::Background(), log_, options);
    ASSERT_TRUE(p.ok()) << errors::Text(p.err());
    ASSERT_EQ((*p)->WithReplica(context::Background(), log_, ReplicaOptions()), nullptr);
    for (const char* db : {"kova", "kova_replica"}) {
      auto docs = All(db, "systemSettings");
      ASSERT_EQ(docs.size(), 1u) << db;
      EXPECT_FALSE(bson_has_field(docs[0].get(), "passphrase")) << db << " start " << start;
      EXPECT_TRUE(bson_has_field(docs[0].get(), "language")) << db;
    }
    EXPECT_EQ((*p)->Shutdown(context::Background()), nullptr);
    // Puts the field back in the replica alone. Production has nothing left to move by then, so
    // the second start must clear the replica on its own account.
    if (start == 0) {
      Command("kova_replica",
              J(R"({"update": "systemSettings", "updates": [{"q": {}, "u": {"$set": {"passphrase": "again"}}}]})"));
    }
  }
  // One line for each start, as the field was present in the replica both times.
  EXPECT_EQ(log_->Count(logger::Level::Info, "[KOVA_REPLICA DB SECURITY] stored passphrase removed"), 2u);
}

TEST_F(StorageTest, AccessorsAndShutdown) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Repeated calls give the same object, so a caller may keep the pointer or ask again.
  EXPECT_EQ(s->Users().get(), s->Users().get());
  EXPECT_EQ(s->EventLogs()->Handle().name(), "eventLog");
  EXPECT_EQ(s->DeviceConfigTemplate()->Handle().name(), "deviceConfigTemplates");
  // Null, as no replica has been attached.
  EXPECT_EQ(s->ReplicaDB(), nullptr);
  EXPECT_EQ(s->ProdDB()->name(), "kova");
  // The prefix is that of the replica, whose name was refused, and not "[KOVA DB]".
  EXPECT_EQ(errors::Text(s->WithReplica(context::Background(), log_, {DBName("")})),
            "[ DB] apply options error: [STORAGE] Database name is empty");
  // Shutdown also has to work with no replica and no stream to release.
  EXPECT_EQ(s->Shutdown(context::Background()), nullptr);
}

}  // namespace
}  // namespace kova::dal::mgo
