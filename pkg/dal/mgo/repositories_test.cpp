/*
 * Runs the repositories against a real database server, so what is checked is what was stored and
 * not what was sent. The fixture opens the storage for each test, and most tests write through one
 * repository method and read back through another. Several results depend on server rules, such as
 * unique keys, sort order and projections. One test builds its own connection pool instead, to
 * watch the commands that leave the driver.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "pkg/dal/mgo/core.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/shared/guid/guid.h"

namespace kova::dal::mgo {
namespace {

using testing::StorageTest;
namespace filter = queries::filter;
namespace option = queries::option;
namespace update = queries::update;
namespace operation = queries::operation;

class RepositoryTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    s = Open();
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use s
    // without checking it.
    ASSERT_TRUE(s);
  }
  filter::Filter ByID(const std::string& id) { return filter::NewFilters(filter::WhereID().Equal(id)); }
  Ctx ctx = context::Background();
  PersistentPtr s;
};

TEST_F(RepositoryTest, UsersInsertStampsACopy) {
  models::User u;
  u.UserID = "u1";
  u.AdminPassword = "clear-text";
  auto id = s->Users()->InsertOne(ctx, u);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(shared::guid::IsValid(*id));
  // The id and the times go into a copy, so the caller's record still has no id and the new one is
  // known only from the result.
  EXPECT_TRUE(u.ID.empty());
  auto got = s->Users()->FindOne(ctx, ByID(*id), {});
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->CreatedAt, (*got)->UpdatedAt);
  EXPECT_NE((*got)->CreatedAt, shared::record::Time());
  EXPECT_EQ((*got)->AdminPassword, "") << "a clear-text password is never stored";
  // The record just read carries the stored id and user id, so inserting it again must clash.
  auto again = s->Users()->InsertOne(ctx, **got);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsDuplicateKey(again.err()));
}

TEST_F(RepositoryTest, NotFoundIsNoRecordAndNoError) {
  auto none = filter::NewFilters(filter::WhereID().Equal("missing"));
  auto user = s->Users()->FindOne(ctx, none, {});
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(*user);
  auto fields = s->Users()->FindFields(ctx, none, {});
  ASSERT_TRUE(fields.ok());
  EXPECT_FALSE(*fields);
  auto list = s->Devices()->Find(ctx, none, {});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto tmpl = s->DeviceConfigTemplate()->FindOne(ctx, none);
  ASSERT_TRUE(tmpl.ok());
  EXPECT_FALSE(*tmpl);
  auto w = s->WiegandInSettings()->FindOne(ctx, none);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(*w);
  auto a = s->AuditLogs()->FindOne(ctx, none);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(*a);
  // Updates and deletes that match nothing succeed too; a caller who must know whether something
  // matched needs UpdateMatched.
  EXPECT_EQ(s->Users()->UpdateOne(ctx, none, update::NewUpdate(update::Field("x").Set(1))), nullptr);
  EXPECT_EQ(s->Users()->DeleteOne(ctx, none), nullptr);
  EXPECT_EQ(s->Devices()->DeleteMany(ctx, none), nullptr);
  // This Find returns its value and its error side by side, so both are checked.
  auto settings = s->SystemSettings()->Find(ctx, none, {});
  EXPECT_EQ(settings.err, nullptr);
  EXPECT_TRUE(settings.value.empty());
}

TEST_F(RepositoryTest, UsersUpdateExistAndFields) {
  auto users = s->Users();
  models::User a;
  a.UserID = "a";
  a.FirstName = "Ann";
  models::User b;
  b.UserID = "b";
  b.FirstName = "Ann";
  auto ida = users->InsertOne(ctx, a);
  ASSERT_TRUE(ida.ok() && users->InsertOne(ctx, b).ok());
  auto anns = filter::NewFilters(filter::Where("firstName").Equal("Ann"));
  // Both users are called Ann, so the count is 2 and ExistOne answers false even though matches
  // exist.
  EXPECT_FALSE(*users->ExistOne(ctx, anns)) << "two matches are not one";
  EXPECT_TRUE(*users->ExistOne(ctx, filter::NewFilters(filter::Where("userID").Equal("a"))));

  auto stored = *users->FindOne(ctx, ByID(*ida), {});
  auto before = stored->UpdatedAt;
  // Stored times have millisecond precision; the pause makes a new stamp certain to differ from
  // the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(users->UpdateOne(ctx, ByID(*ida), update::NewUpdate(update::Field("lastName").Set("Lee"))), nullptr);
  EXPECT_EQ((*users->FindOne(ctx, ByID(*ida), {}))->UpdatedAt, before) << "a field update keeps updatedAt";
  // The password is set again to show that a whole-record update blanks it as an insert does.
  stored->AdminPassword = "clear";
  ASSERT_EQ(users->UpdateOne(ctx, ByID(*ida), update::NewUpdate(update::Model(*stored))), nullptr);
  auto after = *users->FindOne(ctx, ByID(*ida), {});
  EXPECT_GT(after->UpdatedAt, before) << "a whole-record update stamps updatedAt";
  EXPECT_EQ(after->AdminPassword, "");
  EXPECT_EQ(stored->UpdatedAt, before) << "a copy given to the update stays as it was";

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pointer form, unlike the copy above, lets the update write the new time back into stored.
  // The next two checks need that time and the stored one to be equal.
  ASSERT_EQ(users->UpdateOne(ctx, ByID(*ida), update::NewUpdate(update::Model(&*stored))), nullptr);
  EXPECT_GT(stored->UpdatedAt, after->UpdatedAt) << "the caller's record carries the new time";
  EXPECT_EQ((*users->FindOne(ctx, ByID(*ida), {}))->UpdatedAt, stored->UpdatedAt);

  auto formats = s->WiegandInSettings();
  // The same pointer rule for the Wiegand formats, whose repository has its own UpdateOne.
  auto wid = formats->InsertOne(ctx, models::WiegandInSettings{});
  ASSERT_TRUE(wid.ok());
  auto format = *formats->FindOne(ctx, ByID(*wid));
  auto was = format->UpdatedAt;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(formats->UpdateOne(ctx, ByID(*wid), update::NewUpdate(update::Model(&*format))), nullptr);
  EXPECT_GT(format->UpdatedAt, was);
  EXPECT_EQ((*formats->FindOne(ctx, ByID(*wid)))->UpdatedAt, format->UpdatedAt);

  auto fields = users->FindFields(ctx, ByID(*ida), option::NewFindOptions(option::Returning("firstName", "userID")));
  ASSERT_TRUE(fields.ok() && *fields);
  // The map holds just the two requested fields, with no "_id" among them.
  EXPECT_EQ(**fields, (Fields{{"firstName", "Ann"}, {"userID", "a"}}));
  // The result map holds text only, so asking for a field of another type is an error and not a
  // missing entry.
  auto notText = users->FindFields(ctx, ByID(*ida), option::NewFindOptions(option::Returning("isAdmin")));
  EXPECT_FALSE(notText.ok());
}

TEST_F(RepositoryTest, UsersBulkAndInsertMany) {
  auto users = s->Users();
  models::User a;
  a.ID = shared::guid::New();
  a.UserID = "a";
  models::User b;
  b.ID = shared::guid::New();
  b.UserID = "b";
  // Without upsert the two unknown ids match nothing: the call succeeds and the collection stays
  // empty. The same list with upsert then adds both.
  ASSERT_EQ(users->BulkUpdate(ctx, {a, b}, false), nullptr);
  EXPECT_EQ(*users->CountDocuments(ctx, filter::NewFilters()), 0);
  ASSERT_EQ(users->BulkUpdate(ctx, {a, b}, true), nullptr);
  EXPECT_EQ(*users->CountDocuments(ctx, filter::NewFilters()), 2);
  EXPECT_NE(users->BulkUpdate(ctx, {}, true), nullptr) << "an empty bulk write is the client's error";

  models::User c;
  c.UserID = "c";
  models::User d;
  d.UserID = "d";
  auto ids = users->InsertMany(ctx, {c});
  ASSERT_TRUE(ids.ok());
  // InsertMany reports the ids as stored, and this record had none.
  EXPECT_EQ(*ids, std::vector<std::string>{""});
  // The user ids "c" and "d" differ, so the clash can only come from the empty id.
  auto dup = users->InsertMany(ctx, {d});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsDuplicateKey(dup.err())) << "records without ids share the empty id";
}

TEST_F(RepositoryTest, SessionsAndSettings) {
  models::Session session{"", "cookie", "u1", detail::Now()};
  auto id = s->Sessions()->InsertOne(ctx, session);
  ASSERT_TRUE(id.ok());
  auto later = detail::Now() + std::chrono::hours(1);
  // The same update a session refresh sends; being a field update, it must leave the cookie and
  // the user alone.
  ASSERT_EQ(s->Sessions()->UpdateOne(ctx, ByID(*id), update::NewUpdate(update::Field("createdAt").Set(later))),
            nullptr);
  auto refreshed = *s->Sessions()->FindOne(ctx, ByID(*id), {});
  EXPECT_EQ(refreshed->CreatedAt, later);
  EXPECT_EQ(refreshed->Cookie, "cookie") << "a refresh keeps the other fields";
  EXPECT_EQ(refreshed->UserID, "u1");

  models::SystemSetting settings;
  settings.Language = "en";
  auto sid = s->SystemSettings()->InsertOne(ctx, settings);
  ASSERT_TRUE(sid.ok());
  // Settings are stored without a generated id, so the empty one comes back.
  EXPECT_EQ(*sid, "");
  auto got = s->SystemSettings()->FindOne(ctx, filter::NewFilters(), {});
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->Language, "en");

  // A conditional change is made once: the second finds its condition gone.
  const auto spend = [&] {
    return s->SystemSettings()->UpdateMatched(ctx, filter::NewFilters(filter::Where("language").Equal("en")),
                                              update::NewUpdate(update::Field("language").Set(std::string("de"))));
  };
  // The first call turns "en" into "de". The second looks for "en" again, matches nothing and
  // reports false without an error.
  auto first = spend();
  auto second = spend();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
}

// The "update" commands a pool of its own sends, with their "maxTimeMS" (-1 without one).
struct SentUpdates {
  // Guards maxTimes, which the driver's callback fills and the test reads.
  std::mutex mu;
  std::vector<std::int64_t> maxTimes;
  // The driver takes a plain function pointer, so this is static and finds its object through the
  // context registered with the callbacks.
  static void Started(const mongoc_apm_command_started_t* e) {
    // Other commands leave before the lock is taken; the count at the end of the deadline test
    // relies on this.
    if (std::string_view(mongoc_apm_command_started_get_command_name(e)) != "update") return;
    auto* self = static_cast<SentUpdates*>(mongoc_apm_command_started_get_context(e));
    bson_iter_t it;
    std::int64_t ms = -1;
    if (bson_iter_init_find(&it, mongoc_apm_command_started_get_command(e), "maxTimeMS")) ms = bson_iter_as_int64(&it);
    std::lock_guard lock(self->mu);
    self->maxTimes.push_back(ms);
  }
};

TEST_F(RepositoryTest, BulkWritesCarryTheCallersDeadline) {
  // Declared before the pool, so it is destroyed after it: the driver keeps a bare pointer to it
  // for as long as commands are sent.
  SentUpdates sent;
  UriPtr uri(mongoc_uri_new(("mongodb://root:r00t-pw@" + server_->address() + "/?replicaSet=rs0").c_str()));
  mongoc_client_pool_t* raw = mongoc_client_pool_new(uri.get());
  // The error version and the callbacks have to be set before the first client is taken from the
  // pool.
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_started_cb(cbs, &SentUpdates::Started);
  mongoc_client_pool_set_apm_callbacks(raw, cbs, &sent);
  // The pool has its own copy of the callbacks by now, so this set can be freed.
  mongoc_apm_callbacks_destroy(cbs);
  DB db = std::make_shared<Database>(std::make_shared<Pool>(raw), "kova");
  // NewRepository returns the common base, so the cast is needed to reach the collection's own
  // operations.
  auto users = std::dynamic_pointer_cast<UsersRepository>(NewRepository(kUsers, db));
  auto devices = std::dynamic_pointer_cast<DevicesRepository>(NewRepository(kDevices, db));
  models::User a;
  a.ID = "bulk-a";
  auto [bounded, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
  ASSERT_EQ(users->BulkUpdate(bounded, {a}, true), nullptr);
  auto w = operation::NewBulkWriter();
  // The filter matches no device, but the command is still sent, and that is all this step needs.
  w->NewUpdateOneModel(operation::SetFilter(ByID("none")),
                       operation::SetUpdate(update::NewUpdate(update::Field("x").Set(1))));
  ASSERT_EQ(devices->BulkUpdate(bounded, *w), nullptr);
  ASSERT_EQ(users->BulkUpdate(ctx, {a}, true), nullptr);  // no deadline, no bound
  cancel();
  // The context's 30 seconds are far from over; the cancel alone makes this call fail before a
  // command goes out.
  EXPECT_NE(users->BulkUpdate(bounded, {a}, true), nullptr) << "an ended context sends nothing";
  std::lock_guard lock(sent.mu);
  // Four bulk writes were made and three sent: the two bounded ones, then the one without a
  // deadline.
  ASSERT_EQ(sent.maxTimes.size(), 3u);
  for (int k : {0, 1}) {
    EXPECT_GT(sent.maxTimes[k], 0) << k;
    // The limit is the time left when the command is built, so it is above 0 and at most the full
    // 30000 milliseconds.
    EXPECT_LE(sent.maxTimes[k], 30000) << k;
  }
  EXPECT_EQ(sent.maxTimes[2], -1);
  // Counts while sent.mu is held. This does not deadlock, because a count is not an "update"
  // command and Started returns before locking. The repeated upserts used one id, so there is one
  // user.
  EXPECT_EQ(*users->CountDocuments(ctx, filter::NewFilters()), 1);
}

TEST_F(RepositoryTest, BulkWriteErrorsComeBackAsTheServerGaveThem) {
  auto users = s->Users();
  models::User a;
  a.ID = "one";
  a.UserID = "same";
  models::User b = a;
  // The ids differ but the user id stays "same", so only the second upsert breaks a unique key.
  b.ID = "two";
  EXPECT_TRUE(IsDuplicateKey(users->BulkUpdate(ctx, {a, b}, true))) << "the unique user id refuses the second";
  // The failed bulk write is not rolled back: the first user stays.
  EXPECT_EQ(*users->CountDocuments(ctx, filter::NewFilters()), 1);
}

TEST_F(RepositoryTest, DevicesFindOptionsAndBulk) {
  auto devices = s->Devices();
  std::vector<std::string> ids;
  // Inserted out of order, so that "a", "b" can only come from the sort. The limit of 2 then cuts
  // off "c".
  for (std::string name : {"c", "a", "b"}) {
    models::Device d;
    d.DeviceName = name;
    ids.push_back(*devices->InsertOne(ctx, d));
  }
  auto sorted = devices->Find(ctx, filter::NewFilters(),
                              option::NewFindOptions(option::Sort("deviceName").Asc(), option::Limit(2)));
  ASSERT_TRUE(sorted.ok());
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0].DeviceName, "a");
  EXPECT_EQ((*sorted)[1].DeviceName, "b");

  auto w = operation::NewBulkWriter();
  // ids[0] is the device named "c"; the bulk write must touch it alone, while UpdateMany below
  // reaches all three.
  w->NewUpdateOneModel(operation::SetFilter(ByID(ids[0])),
                       operation::SetUpdate(update::NewUpdate(update::Field("status").Set("Activated"))));
  ASSERT_EQ(devices->BulkUpdate(ctx, *w), nullptr);
  ASSERT_EQ(
      devices->UpdateMany(ctx, filter::NewFilters(), update::NewUpdate(update::Field("availability").Set("Online"))),
      nullptr);
  EXPECT_EQ(*devices->CountDocuments(ctx, filter::NewFilters(filter::Where("availability").Equal("Online"))), 3);
  EXPECT_EQ(*devices->CountDocuments(ctx, filter::NewFilters(filter::Where("status").Equal("Activated"))), 1);
}

TEST_F(RepositoryTest, TransactionLogsRawAggregateAndExist) {
  auto logs = s->TransactionLogs();
  // The id given here must survive, while the text in "createdAt" must be replaced by a time.
  Document raw{{"_id", shared::record::Any("t1")},
               {"createdAt", shared::record::Any("old")},
               {"userTemperature", shared::record::Any(36.5)}};
  auto id = logs->InsertRaw(ctx, raw);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "t1");
  EXPECT_EQ(raw["createdAt"].kind(), shared::record::Any::Kind::Time);
  Document bare{{"userTemperature", shared::record::Any(37.5)}};
  auto generated = logs->InsertRaw(ctx, bare);
  ASSERT_TRUE(generated.ok());
  EXPECT_TRUE(shared::guid::IsValid(*generated));
  Document numeric{{"_id", shared::record::Any(7)}};
  // The error arises over handing back the id 7 as text. The document itself is stored, which is
  // why three are found further down.
  auto bad = logs->InsertRaw(ctx, numeric);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::Text(bad.err()), "can't assert type { int64 } to string");

  EXPECT_TRUE(*logs->Exist(ctx, filter::NewFilters()));
  auto stats = logs->Aggregate(ctx, filter::NewPipeline(filter::Group("userTemperature").Max().ReturnAs("max")));
  ASSERT_TRUE(stats.ok());
  // Grouping without a key puts all documents in one row. The highest of 36.5 and 37.5 is taken,
  // and the document without a temperature does not count.
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0]["max"].AsDouble(), 37.5);
  auto projected =
      logs->FindWithFields(ctx, filter::NewFilters(), option::NewFindOptions(option::Returning("userTemperature")));
  ASSERT_TRUE(projected.ok());
  ASSERT_EQ(projected->size(), 3u);
  // The projection leaves out fields that were not asked for, although every one of these
  // documents was stored with "createdAt".
  EXPECT_EQ((*projected)[0].count("createdAt"), 0u);
}

// ForEach reads ahead on a thread of its own: every document comes in order, and an early stop
// or a failed decode ends the read without waiting for the rest.
TEST_F(RepositoryTest, TransactionLogsForEachReadsAheadInOrder) {
  // The server's first reply holds 101 documents by default, so 3000 make the read go back for
  // more.
  models::TransactionLogs logs(3000);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    // Padding to six digits makes text order equal number order: "000010" sorts after "000009",
    // whereas "10" would sort before "9". The is_sorted check below depends on it.
    logs[i].ID = fmt::format("{:06}", i);
    logs[i].TransactionID = static_cast<std::int64_t>(i);
  }
  ASSERT_TRUE(s->TransactionLogs()->InsertMany(ctx, logs).ok());
  auto sorted = option::NewFindOptions(option::Sort("transactionId").Asc());
  std::vector<std::string> seen;
  ASSERT_EQ(s->TransactionLogs()->ForEach(ctx, filter::NewFilters(), sorted,
                                          [&](const models::TransactionLog& t) {
                                            seen.push_back(t.ID);
                                            return errors::error();
                                          }),
            nullptr);
  ASSERT_EQ(seen.size(), logs.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  int calls = 0;
  auto stop = s->TransactionLogs()->ForEach(ctx, filter::NewFilters(), sorted, [&](const models::TransactionLog&) {
    // The tenth call fails, so an eleventh would show that ForEach went on after an error.
    return ++calls == 10 ? errors::New("enough") : errors::error();
  });
  EXPECT_EQ(errors::Text(stop), "enough");
  EXPECT_EQ(calls, 10);

  // A record of another type is read with that field empty; the walk goes on.
  Document bad{{"_id", shared::record::Any("zz")}, {"transactionId", shared::record::Any("not a number")}};
  // InsertRaw takes any shape, which is the way to store a text "transactionId" that the typed
  // insert could not.
  ASSERT_TRUE(s->TransactionLogs()->InsertRaw(ctx, bad).ok());
  std::size_t walked = 0;
  auto read = s->TransactionLogs()->ForEach(ctx, filter::NewFilters(), sorted, [&](const models::TransactionLog& t) {
    if (t.ID == "zz") {
      // The text cannot become a number, so the field keeps its default of 0 and the rest of the
      // record, here the id, is still read.
      EXPECT_EQ(t.TransactionID, 0);
    }
    ++walked;
    return errors::error();
  });
  EXPECT_EQ(read, nullptr) << errors::Text(read);
  // The 3000 records and the odd one.
  EXPECT_EQ(walked, logs.size() + 1);
}

TEST_F(RepositoryTest, EventLogsDeleteOnlyTheFirst) {
  for (int i = 0; i < 2; ++i) {
    models::EventLog e;
    // Distinct ids but one device, so the filter matches both records and only Delete's own limit
    // can leave one behind.
    e.ID = shared::guid::New();
    e.DeviceID = "dev";
    e.Event.Type = models::UserCreate;
    ASSERT_TRUE(s->EventLogs()->Insert(ctx, e).ok());
  }
  auto byDevice = filter::NewFilters(filter::Where("deviceID").Equal("dev"));
  ASSERT_EQ(s->EventLogs()->Delete(ctx, byDevice), nullptr);
  auto left = s->EventLogs()->Find(ctx, byDevice, {});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Event.Type, models::UserCreate);
}

// The terminals with changes queued, one row each however long their queues are.
TEST_F(RepositoryTest, EventLogsDistinctAndDeleteMany) {
  std::vector<std::string> ids;
  // Three records for "a", so a result with one row per record would show it three times.
  for (const auto* device : {"a", "b", "a", "a", "c"}) {
    models::EventLog e;
    e.ID = shared::guid::New();
    e.DeviceID = device;
    ids.push_back(e.ID);
    ASSERT_TRUE(s->EventLogs()->Insert(ctx, e).ok());
  }
  // "z" has no record and "c" is not asked for, so both must be absent from the result.
  auto byDevices = filter::NewFilters(filter::Where("deviceID").In(std::vector<std::string>{"a", "b", "z"}));
  auto found = s->EventLogs()->Distinct(ctx, byDevices, "deviceID");
  ASSERT_TRUE(found.ok()) << errors::Text(found.err());
  // Sorted first because Distinct promises no order.
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(s->EventLogs()->DeleteMany(
                ctx, filter::NewFilters(filter::WhereID().In(std::vector<std::string>{ids[0], ids[1], ids[4]}))),
            nullptr);
  auto left = s->EventLogs()->Find(ctx, filter::NewFilters(), {});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 2u);
  for (const auto& e : *left) EXPECT_EQ(e.DeviceID, "a");
}

TEST_F(RepositoryTest, EndedContextStopsTheCall) {
  auto [c, cancel] = context::WithCancel(ctx);
  cancel();
  auto r = s->Users()->CountDocuments(c, filter::NewFilters());
  ASSERT_FALSE(r.ok());
  // The caller sees the context's own text, not an error of the driver.
  EXPECT_EQ(errors::Text(r.err()), context::kCanceledText);
  auto [d, stop] = context::WithTimeout(ctx, std::chrono::seconds(5));
  EXPECT_TRUE(s->Users()->CountDocuments(d, filter::NewFilters()).ok()) << "a deadline becomes maxTimeMS";
  // Called only after the count, since ending the context earlier would make that call fail.
  stop();
}

}  // namespace
}  // namespace kova::dal::mgo
