// Check-in, activation and the heartbeat against simulated terminals over a devdb storage.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/api/models/devices.h"
#include "pkg/component/device_activation.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/health.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/integrations/failure.h"
#include "security/kdf.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
using dal::mgo::testing::Eventually;

// Two simulated terminals and an activation component that uses the default secret. HeartbeatTest
// builds on it, so a change to SetUp affects those tests as well.
class PairingTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 2});
    // Start has to come first, as it creates the storage, client and fleet log passed on here;
    // `events_` in turn takes `wiegand_`, and Activation takes `events_`.
    wiegand_ = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    events_ = NewEventLogComponent(storage_, wiegand_, client_, fleet_->log());
    activation_ = Activation(std::string(security::kDefaultKDFSecret));
  }

  // Builds a separate component over the same storage and terminals. A test passes another secret
  // to make the challenge fail, or other settings to lower a limit, without disturbing
  // `activation_`.
  DeviceActivationComponentPtr Activation(const std::string& secret, const ActivationSettings& settings = {
                                                                         .pause = std::chrono::milliseconds(10)}) {
    auto users =
        NewUsersComponent({.storage = storage_, .integrator = client_, .events = events_, .logger = fleet_->log()});
    return NewDeviceActivationComponent(storage_, users, security::crypto::New(secret), activator_, client_, events_,
                                        nullptr, fleet_->log(), settings);
  }
  // The request terminal i would send about itself. Tests change single fields, such as the port,
  // to turn it into one that nobody answers.
  api::models::CheckInDeviceRequest CheckInOf(std::size_t i) {
    auto id = fleet_->terminal(i).identity();
    api::models::CheckInDeviceRequest r;
    r.IP = id.host;
    r.Port = std::to_string(id.port);
    r.SerialNumber = id.serialNumber;
    r.DeviceType = id.deviceType;
    r.SoftwareVersion = id.softwareVersion;
    r.KOVAServerIP = "127.0.0.1";
    return r;
  }
  // Reads the record afresh, so a test compares what was written and not what a call returned.
  // When it is missing, the test fails and an empty record comes back.
  models::Device Stored(const std::string& id) {
    auto d = storage_->Devices()->FindOne(ctx_, filter::NewFilters(filter::WhereID().Equal(id)));
    EXPECT_TRUE(d.ok() && d->has_value());
    return d.ok() && d->has_value() ? **d : models::Device{};
  }
  std::int64_t Devices() { return *storage_->Devices()->CountDocuments(ctx_, filter::NewFilters()); }

  WiegandUpdateComponentPtr wiegand_;
  EventLogComponentPtr events_;
  DeviceActivationComponentPtr activation_;
};

TEST_F(PairingTest, CheckInChallengesAndActivationPairs) {
  models::User u;
  u.ID = "u1";
  u.UserID = "7";
  u.Status = "Active";
  // Stored before the activation, which is expected to deliver it; the last check on the
  // terminal's users looks for its "7".
  ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());

  auto in = activation_->CheckIn(ctx_, CheckInOf(0), "127.0.0.1");
  ASSERT_TRUE(in.ok()) << errors::Text(in.err());
  EXPECT_TRUE(in->stored);
  EXPECT_EQ(in->device.Status, models::kDeviceAuthenticated);
  // Checked in the answer and in the storage, since the activation that follows is given only the
  // id.
  EXPECT_EQ(Stored(in->device.ID).Status, models::kDeviceAuthenticated);

  auto done = activation_->Activate(ctx_, in->device.ID);
  ASSERT_FALSE(done.err) << errors::Text(done.err);
  auto d = Stored(in->device.ID);
  EXPECT_EQ(d.Status, models::kDeviceActivated);
  EXPECT_EQ(d.Availability, models::kAvailabilityOnline);
  // rfind with position 0 tests for a prefix: the stored address has to begin with the terminal's
  // host and a colon.
  EXPECT_EQ(d.IP.rfind(fleet_->terminal(0).identity().host + ":", 0), 0u) << d.IP;
  EXPECT_EQ(d.APIKey.size(), 44u);
  EXPECT_FALSE(d.Subscriptions.empty());
  auto state = State(0);
  EXPECT_TRUE(state.at("activated").as_bool());
  // Both sides must hold the same key, or the secure calls after pairing could not work.
  EXPECT_EQ(std::string(state.at("apiKey").as_string()), d.APIKey);
  EXPECT_FALSE(state.at("healthURL").as_string().empty());
  // Start stored the default formats, so the terminal's policy has to show as many of them.
  EXPECT_EQ(state.at("policy").at("wiegandFormats").as_array().size(), DefaultWiegandFormats().size());
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"7"});

  // Activating it again is refused: it is no longer "Authenticated".
  auto again = activation_->Activate(ctx_, d.ID);
  // The cause is DeviceNotFound although the record exists, the same as for a record whose
  // challenge failed.
  EXPECT_TRUE(errors::IsCause(again.err, {errors::cause::DeviceNotFound}));
  EXPECT_FALSE(again.value);
}

// Tries two failing check-ins against a paired terminal, one unanswered and one with a wrong
// secret, then a good one. The failing ones must leave the stored record as it was.
TEST_F(PairingTest, AKnownTerminalChangesOnlyAfterPassingItsChallenge) {
  auto in = activation_->CheckIn(ctx_, CheckInOf(0), "127.0.0.1");
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE(activation_->Activate(ctx_, in->device.ID).err);
  // Kept for comparison: address, port and key must come through both failed check-ins unchanged.
  const auto before = Stored(in->device.ID);

  auto moved = CheckInOf(0);
  moved.Port = "1";  // nothing listens there
  auto unanswered = activation_->CheckIn(ctx_, moved, "127.0.0.1");
  EXPECT_TRUE(errors::IsCause(unanswered.err(), {errors::cause::DeviceNotRespond}));
  // Replaces the first two characters by "00", keeping the length, so the secret differs as long
  // as the default does not itself begin with "00".
  auto wrongKey =
      Activation("00" + std::string(security::kDefaultKDFSecret).substr(2))->CheckIn(ctx_, CheckInOf(0), "127.0.0.1");
  // A wrong answer is not an error of the call, unlike no answer at all: the result is ok, and
  // `stored` tells that the record was left alone.
  ASSERT_TRUE(wrongKey.ok());
  EXPECT_FALSE(wrongKey->stored);
  auto after = Stored(in->device.ID);
  EXPECT_EQ(after.Status, models::kDeviceActivated);
  EXPECT_EQ(after.IP, before.IP);
  EXPECT_EQ(after.APIKey, before.APIKey);
  EXPECT_EQ(after.Port, before.Port);

  // Passing it, the terminal starts its pairing over and keeps its key.
  auto back = activation_->CheckIn(ctx_, CheckInOf(0), "127.0.0.1");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->device.ID, in->device.ID);
  // The status falls back from activated to authenticated, so the terminal has to be activated
  // again before it counts as paired.
  EXPECT_EQ(Stored(in->device.ID).Status, models::kDeviceAuthenticated);
  EXPECT_EQ(Stored(in->device.ID).APIKey, before.APIKey);
  // The check-ins so far all carried the same serial number, so they must share one record.
  EXPECT_EQ(Devices(), 1);
}

// The counterpart of the test above: with no earlier record to protect, a failed challenge is
// written down, so `stored` is true and the status says it failed.
TEST_F(PairingTest, ANewTerminalThatFailsItsChallengeIsRecorded) {
  auto wrong =
      Activation("00" + std::string(security::kDefaultKDFSecret).substr(2))->CheckIn(ctx_, CheckInOf(1), "127.0.0.1");
  ASSERT_TRUE(wrong.ok());
  EXPECT_TRUE(wrong->stored);
  EXPECT_EQ(Stored(wrong->device.ID).Status, models::kDeviceAuthenticationFailed);
  // A record in the failed state cannot be activated; it would need a check-in that passes first.
  auto refused = activation_->Activate(ctx_, wrong->device.ID);
  EXPECT_TRUE(errors::IsCause(refused.err, {errors::cause::DeviceNotFound}));
}

// The limit is lowered to two, so three check-ins from one address are enough to reach it.
TEST_F(PairingTest, NewRecordsThatAreNotProvenAreBoundedPerAddress) {
  auto activation = Activation(std::string(security::kDefaultKDFSecret),
                               {.pause = std::chrono::milliseconds(10), .unprovenPerAddress = 2});
  // Serial numbers differ by i, so each i asks for a record of its own, and the unused port makes
  // sure that none is ever proven.
  auto junk = [&](int i) {
    auto r = CheckInOf(0);
    r.SerialNumber = "junk-" + std::to_string(i);
    r.Port = "1";  // nothing listens there
    return r;
  };
  auto unanswered = [&](const api::models::CheckInDeviceRequest& r, const std::string& source) {
    return errors::IsCause(activation->CheckIn(ctx_, r, source).err(), {errors::cause::DeviceNotRespond});
  };
  EXPECT_TRUE(unanswered(junk(0), "10.9.9.9"));
  EXPECT_TRUE(unanswered(junk(1), "10.9.9.9"));
  auto refused = activation->CheckIn(ctx_, junk(2), "10.9.9.9");
  EXPECT_TRUE(errors::IsCause(refused.err(), {errors::cause::OperationNotAllowed}));
  EXPECT_EQ(Devices(), 2) << "nothing is stored for a refused check-in";

  // Another address, and a serial number already recorded, are not refused.
  EXPECT_TRUE(unanswered(junk(2), "10.9.9.8"));
  // junk-0 comes from the full address but already has a record, so it adds none and fails only
  // for want of an answer.
  EXPECT_TRUE(unanswered(junk(0), "10.9.9.9"));
  auto real = activation->CheckIn(ctx_, CheckInOf(1), "10.9.9.8");
  ASSERT_TRUE(real.ok()) << errors::Text(real.err());
  EXPECT_EQ(real->device.Status, models::kDeviceAuthenticated);

  // A record an administrator removed no longer counts.
  ASSERT_EQ(storage_->Devices()->DeleteMany(ctx_, filter::NewFilters(filter::Where("serialNumber").Equal("junk-0"))),
            nullptr);
  EXPECT_TRUE(unanswered(junk(3), "10.9.9.9"));
  EXPECT_TRUE(
      errors::IsCause(activation->CheckIn(ctx_, junk(4), "10.9.9.9").err(), {errors::cause::OperationNotAllowed}));
}

// Six check-ins of one terminal race each other. Each must succeed, yet only one record may
// result, so looking up the serial number and inserting must not interleave.
TEST_F(PairingTest, ConcurrentCheckInsOfOneSerialMakeOneRecord) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Each thread
    // gives its own source address, so only the serial number ties the requests together.
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(activation_->CheckIn(ctx_, CheckInOf(1), "10.0.0." + std::to_string(i)).ok()); });
  }
  // Joined before counting, so no check-in is still writing and the threads do not outlive the
  // fixture.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Devices(), 1);
}

// A terminal that does not take single users, for any reason, is activated; each such user is
// queued for it alone.
TEST_F(PairingTest, UsersATerminalDoesNotTakeAreQueued) {
  models::User u;
  u.ID = "u1";
  u.UserID = "7";
  ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
  // Two kinds of refusal: an HTTP status in the first case, a result code in the second. Both must
  // end in the same way.
  const std::pair<const char*, const char*> refusals[] = {
      {"unavailable", R"({"rules":[{"path":"/v1/users","method":"POST","status":503}]})"},
      {"card held for someone else", R"({"rules":[{"path":"/v1/users","method":"POST","result":11091005}]})"},
  };
  // Case i uses terminal i, and SetUp starts two, so a third case needs a larger fleet.
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    const auto& [name, faults] = refusals[i];
    auto in = activation_->CheckIn(ctx_, CheckInOf(i), "127.0.0.1");
    ASSERT_TRUE(in.ok()) << name;
    // Set after the check-in and before the activation, so the rule meets the creation of users
    // and leaves the challenge untouched.
    Faults(i, faults);
    auto done = activation_->Activate(ctx_, in->device.ID);
    EXPECT_FALSE(done.err) << name << ": " << errors::Text(done.err);
    auto queued = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(in->device.ID)),
                                              dal::queries::option::NewFindOptions());
    ASSERT_TRUE(queued.ok());
    // One stored user gives one entry. The filter on the terminal's id keeps the first case's
    // entry out of the second case's count.
    ASSERT_EQ(queued->size(), 1u) << name;
    EXPECT_EQ((*queued)[0].Event.Type, models::UserCreate) << name;
  }
}

class HeartbeatTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    auto p =
        pool::New(ctx_, {pool::Size(8), pool::Workers(2), pool::Queue(8), pool::TaskTimeout(std::chrono::seconds(10)),
                         pool::WorkerIdleTimeout(std::chrono::seconds(1))});
    ASSERT_TRUE(p.ok());
    pool_ = *p;
    TransactionCatchUp catchUp;
    catchUp.latest = [this](const context::Context&, const std::string&) -> errors::Result<models::rec::Time> {
      return latest_;
    };
    // Counts its calls and gives two ids, so one catch-up shows up as one call and two
    // "transactionLog" pushes.
    catchUp.apply = [this](const context::Context&, const std::string&) -> errors::Result<std::vector<std::string>> {
      ++applied_;
      return std::vector<std::string>{"t1", "t2"};
    };
    // The pause between attempts is cut from 15 s to 10 ms, so a retry would not stall a test; the
    // other settings keep their defaults.
    health_ = NewHealthComponent(storage_, client_, websocket_, events_, catchUp, pool_, fleet_->log(), ctx_,
                                 {.attemptPause = std::chrono::milliseconds(10)});
  }
  void TearDown() override {
    // Shut down before the base fixture is torn down, because jobs use its storage and terminals.
    pool_->Shutdown();
    PairingTest::TearDown();
  }
  std::string Availability(const std::string& id) { return Stored(id).Availability; }

  std::shared_ptr<testing::PushRecorder> websocket_ = std::make_shared<testing::PushRecorder>();
  pool::SchedulerPtr pool_;
  HealthComponentPtr health_;
  models::rec::Time latest_ = models::rec::Time(std::chrono::milliseconds(1700000000000));
  // Atomic because pool threads increment it while the test reads it.
  std::atomic<int> applied_{0};
};

// Follows terminal 0 through four beats: no records at all, online with a queued change, offline,
// and back again.
TEST_F(HeartbeatTest, MarksStoppedAndRestartedTerminals) {
  EXPECT_EQ(health_->HealthTargetName(), "heartbeat");
  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  EXPECT_TRUE(fleet_->log()->Count(logger::Level::Debug, "No devices. Heartbeat is skipped"));

  auto d = Activated(0);
  auto pairing = fleet_->Record(1);
  // Terminal 1 is stored as not yet activated, which selects the plain probe for it.
  pairing.Status = std::string(models::kDeviceAuthenticated);
  ASSERT_TRUE(storage_->Devices()->InsertOne(ctx_, pairing).ok());
  models::User u;
  u.ID = "u";
  u.UserID = "5";
  ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
  // Terminal 0 is stored as online, so the very next beat replays this change.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{u}, models::UserCreate));

  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  ASSERT_TRUE(Eventually([&] { return TerminalUserIDs(0) == std::vector<std::string>{"5"}; }))
      << "pending changes are replayed when the terminal answers";
  auto secure = Requests(0);
  ASSERT_FALSE(secure.empty());
  EXPECT_TRUE(Eventually([&] { return !Requests(1).empty(); }));
  EXPECT_EQ(Requests(1)[0].at("target").as_string(), "/heartbeat") << "a pairing terminal is probed without a key";
  // Neither terminal changes its availability in this beat, so there is nothing to announce.
  EXPECT_TRUE(websocket_->Events("deviceAvailabilityChanged").empty());

  Faults(0, R"({"offline":"refuse"})");
  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  ASSERT_TRUE(Eventually([&] { return Availability(d.ID) == models::kAvailabilityOffline; }));
  // Needs no waiting: the time is written in the same update as Offline, which has just been seen.
  EXPECT_EQ(Stored(d.ID).LastKnownTransactionTimestamp, latest_);
  // The push follows the update, so it may not have arrived yet and is waited for separately.
  ASSERT_TRUE(Eventually([&] { return websocket_->Events("deviceAvailabilityChanged").size() == 1; }));
  auto offline = websocket_->Events("deviceAvailabilityChanged")[0].payload;
  EXPECT_NE(offline.find("\"availability\":\"Offline\""), std::string::npos) << offline;
  // The payload goes out over the websocket, so it may contain neither the key's field name nor
  // its value.
  EXPECT_EQ(offline.find("apiKey"), std::string::npos) << offline;
  EXPECT_EQ(offline.find(d.APIKey), std::string::npos);

  Faults(0, "{}");
  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  // The two transaction pushes are the last step of the job, so once both are here the
  // availability and its event can be checked without waiting.
  ASSERT_TRUE(Eventually([&] { return websocket_->Events("transactionLog").size() == 2; }));
  EXPECT_EQ(Availability(d.ID), models::kAvailabilityOnline);
  EXPECT_EQ(websocket_->Events("deviceAvailabilityChanged").size(), 2u);
  EXPECT_EQ(websocket_->Events("transactionLog")[0].payload, "\"t1\"");
  // Going offline asks only for the newest time; the single fetch belongs to the return.
  EXPECT_EQ(applied_.load(), 1);
}

TEST_F(HeartbeatTest, HealthReportsBringTerminalsOnline) {
  auto d = Activated(0, models::kAvailabilityOffline);
  ASSERT_FALSE(health_->OnHealthCheckDevice(ctx_, d.ID));
  // The fetch comes after the update and the push, so once it is counted both can be checked
  // directly.
  ASSERT_TRUE(Eventually([&] { return applied_.load() == 1; }));
  EXPECT_EQ(Availability(d.ID), models::kAvailabilityOnline);
  EXPECT_EQ(websocket_->Events("deviceAvailabilityChanged").size(), 1u);

  ASSERT_FALSE(health_->OnHealthCheckDevice(ctx_, d.ID));
  // Scheduling succeeds for an unknown id too, because the record is looked up only inside the
  // job; the log is where it shows.
  ASSERT_FALSE(health_->OnHealthCheckDevice(ctx_, "nobody"));
  ASSERT_TRUE(Eventually([&] { return fleet_->log()->Count(logger::Level::Error, "deviceID { nobody } not exist"); }));
  EXPECT_EQ(websocket_->Events("deviceAvailabilityChanged").size(), 1u) << "an online terminal sends no event";
}

// A terminal that hung may still apply a call the server gave up on once it answers again. Its
// queue is replayed at the heartbeat after the one that finds it back, so such a late call cannot
// land after the replay and leave a deleted user on the terminal.
TEST_F(HeartbeatTest, ATerminalThatComesBackIsReplayedAfterWhatItHeldHasLanded) {
  auto d = Activated(0, models::kAvailabilityOffline);
  models::User u;
  u.ID = "u";
  u.UserID = "5";
  ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{u}, models::UserCreate));
  // The replay's creation is held past its time-out; the terminal applies it later all the same.
  Faults(0, R"({"rules":[{"path":"/v1/users","method":"POST","delayMs":1500,"times":1}]})");
  // The replay gets 300 ms while the creation is held for 1500 ms, so the call times out on this
  // side and the change stays queued. The rule applies once, so later creations are not delayed.
  auto [short_, cancel] = context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  EXPECT_TRUE(integrations::Transient(events_->Send(short_, d.ID)));
  cancel();
  ASSERT_FALSE(storage_->Users()->DeleteOne(ctx_, filter::ByID("u")));
  // The queue now holds the creation and the removal of the same user, who is no longer stored.
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{u}, models::UserDelete));

  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  // This beat turns the record from offline to online and sends no replay, so the queue is still
  // untouched.
  ASSERT_TRUE(Eventually([&] { return Availability(d.ID) == models::kAvailabilityOnline; }));
  ASSERT_TRUE(Eventually([&] { return TerminalUserIDs(0) == std::vector<std::string>{"5"}; }))
      << "the held creation lands";
  // Sent only after the held creation was seen to land. The record now says online, so this beat
  // replays the queue.
  ASSERT_FALSE(health_->CheckHealthAll(ctx_));
  EXPECT_TRUE(Eventually([&] { return TerminalUserIDs(0).empty(); })) << "the removal comes after it";
}

// A terminal comes back and is recorded as answering; at the next heartbeat its replay, which
// outlasts the job's own time, still ends: it does not run on what the probe left of the job's
// deadline.
TEST_F(HeartbeatTest, AReplayLongerThanTheJobStillEnds) {
  // Used for both the pool's task limit and the component's job time, so neither one leaves the
  // replay more than 300 ms.
  const auto job = std::chrono::milliseconds(300);
  auto made = pool::New(ctx_, {pool::Size(4), pool::Workers(1), pool::Queue(8), pool::TaskTimeout(job)});
  ASSERT_TRUE(made.ok());
  auto pool = *made;
  auto health =
      NewHealthComponent(storage_, client_, websocket_, events_, {}, pool, fleet_->log(), ctx_, {.jobTimeout = job});
  // Covers both ways to a replay: the heartbeat with terminal 0, then health reports with terminal
  // 1.
  for (const auto& report : {false, true}) {
    const auto i = report ? 1 : 0;
    auto d = Activated(i, models::kAvailabilityOffline);
    for (int n = 0; n < 3; ++n) {
      models::User u;
      u.ID = d.ID + "u" + std::to_string(n);
      // Ids differ between the passes, 0 to 2 for terminal 0 and 10 to 12 for terminal 1, as both
      // passes store into the same user collection.
      u.UserID = std::to_string(10 * i + n);
      ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
      ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{u}, models::UserCreate));
    }
    // Three creations held for 200 ms each take about 600 ms one after another, twice the job's
    // 300 ms, while a single one fits.
    Faults(i, R"({"rules":[{"path":"/v1/users","method":"POST","delayMs":200}]})");
    ASSERT_FALSE(report ? health->OnHealthCheckDevice(ctx_, d.ID) : health->CheckHealthAll(ctx_));
    ASSERT_TRUE(Eventually([&] { return Availability(d.ID) == models::kAvailabilityOnline; })) << report;
    // The first call only recorded the terminal as online; this second one finds it so and
    // replays.
    ASSERT_FALSE(report ? health->OnHealthCheckDevice(ctx_, d.ID) : health->CheckHealthAll(ctx_));
    EXPECT_TRUE(Eventually([&] { return TerminalUserIDs(i).size() == 3; })) << report;
  }
  // This pool is local to the test, and TearDown shuts down only `pool_`.
  pool->Shutdown();
}

}  // namespace
}  // namespace kova::component
