// Reboots through the worker pool and locate, over a devdb storage and simulated terminals.
#include <gtest/gtest.h>

#include "pkg/component/device_actions.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using dal::mgo::testing::Eventually;

// Runs the real actions component over three simulated terminals, with a recorder in place of the
// browser connection and a fixed answer for the newest transaction time.
class DeviceActionsTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the pool and the components below are built from its
    // context, storage and client.
    FleetStorageTest::SetUp();
    Start({.count = 3});
    auto p =
        pool::New(ctx_, {pool::Size(8), pool::Workers(2), pool::Queue(8), pool::TaskTimeout(std::chrono::seconds(10)),
                         pool::WorkerIdleTimeout(std::chrono::seconds(1))});
    ASSERT_TRUE(p.ok());
    pool_ = *p;
    devices_ = NewDevicesComponent(storage_, client_, fleet_->log());
    // The lambda reads latest_ through this when a job runs, so a test could change the value
    // after set-up.
    actions_ = NewDeviceActionsComponent(
        {devices_, client_, NewAuditLogsComponent(storage_->AuditLogs(), nullptr, fleet_->log()),
         [this](const context::Context&, const std::string&) -> errors::Result<models::rec::Time> { return latest_; },
         pool_, fleet_->log(), pushes_});
  }
  void TearDown() override {
    // The pool stops before the base fixture is torn down, because its jobs use the storage and
    // the terminals.
    pool_->Shutdown();
    FleetStorageTest::TearDown();
  }

  // A missing record fails the test but yields an empty Device, so the caller's comparisons still
  // run instead of dereferencing nothing.
  models::Device Stored(const std::string& id) {
    auto found = storage_->Devices()->FindOne(ctx_, ByDeviceID(id));
    EXPECT_TRUE(found.ok() && found->has_value());
    return found.ok() && found->has_value() ? **found : models::Device{};
  }
  models::AuditLogs Reboots() {
    auto found = storage_->AuditLogs()->Find(
        ctx_, filter::NewFilters(filter::Where("auditAction").Equal("reboot_device")), option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::AuditLogs{};
  }
  // Gives the empty string when the terminal has no reboot entry, so a comparison with "success"
  // or "failed" also proves that an entry exists.
  std::string ResultFor(const std::string& deviceID) {
    for (const auto& entry : Reboots()) {
      if (entry.DeviceInfo && entry.DeviceInfo->ID == deviceID)
        return models::String(entry.Result ? &*entry.Result : nullptr);
    }
    return "";
  }
  std::int64_t Counter(std::size_t i, const char* name) { return State(i).at(name).as_int64(); }

  pool::SchedulerPtr pool_;
  std::shared_ptr<testing::PushRecorder> pushes_ = std::make_shared<testing::PushRecorder>();
  DevicesComponentPtr devices_;
  DeviceActionsComponentPtr actions_;
  // A fixed time that no clock produces during the run, so finding it in a record shows that it
  // came from the lambda.
  models::rec::Time latest_ = models::rec::Time(std::chrono::milliseconds(1700000000000));
};

TEST_F(DeviceActionsTest, RebootsEveryNamedTerminalInItsOwnJob) {
  auto a = Activated(0);
  auto b = Activated(1);
  models::User admin;
  admin.ID = "admin";
  admin.UserID = "admin";
  // A signed-in user is put in the request's context to show at the end that the jobs do not
  // inherit it.
  auto signedIn = context::WithValue(ctx_, std::string(kActingUserKey), admin);
  // The unknown id in the middle is dropped without an error: three ids lead to two jobs, since at
  // least one id named a terminal.
  ASSERT_FALSE(actions_->Reboot(signedIn, {a.ID, "nosuchdevice00000000", b.ID}));
  // Reboot returns before its jobs have run. Each job writes its audit entry after the record
  // update and the push, so once two entries exist the checks below need no further waiting.
  ASSERT_TRUE(Eventually([&] { return Reboots().size() == 2; }));
  for (const auto& [i, d] : {std::pair{0, a}, std::pair{1, b}}) {
    EXPECT_EQ(Counter(i, "reboots"), 1);
    auto requests = Requests(i);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("target").as_string(), "/v1/reboot");
    EXPECT_TRUE(testing::json::parse(requests[0].at("body").as_string()).is_null());
    auto stored = Stored(d.ID);
    EXPECT_EQ(stored.Availability, models::kAvailabilityOffline);
    EXPECT_EQ(stored.LastKnownTransactionTimestamp, latest_);
    EXPECT_EQ(ResultFor(d.ID), "success");
  }
  // Each browser sees both terminals go offline without asking again.
  auto shown = pushes_->Events("deviceAvailabilityChanged");
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& p : shown) {
    auto payload = testing::json::parse(p.payload).as_object();
    EXPECT_EQ(payload.at("availability").as_string(), "Offline");
    EXPECT_TRUE(payload.at("id").as_string() == a.ID || payload.at("id").as_string() == b.ID) << p.payload;
    // The push goes to browsers, so the terminal's key must not be in it.
    EXPECT_FALSE(payload.contains("apiKey"));
  }
  for (const auto& entry : Reboots()) {
    EXPECT_TRUE(!entry.OperatorInfo || entry.OperatorInfo->ID.empty()) << "the jobs run under the pool's context";
  }
}

TEST_F(DeviceActionsTest, FailedRebootsAreAuditedAndLeaveTheRecord) {
  auto offline = Activated(0, models::kAvailabilityOffline);
  auto refusing = Activated(1);
  Faults(1, R"({"rules":[{"path":"/v1/reboot","status":503}]})");
  // Reboot still reports success here: it answers for the lookup and the scheduling, and a job's
  // failure shows only in its audit entry and the log.
  ASSERT_FALSE(actions_->Reboot(ctx_, {offline.ID, refusing.ID}));
  ASSERT_TRUE(Eventually([&] { return Reboots().size() == 2; }));
  EXPECT_EQ(ResultFor(offline.ID), "failed");
  EXPECT_EQ(ResultFor(refusing.ID), "failed");
  EXPECT_TRUE(Requests(0).empty()) << "an offline terminal is not contacted";
  // The record is updated only after the terminal accepted the reboot, so a 503 leaves both the
  // availability and the transaction time as they were.
  EXPECT_EQ(Stored(refusing.ID).Availability, models::kAvailabilityOnline);
  EXPECT_EQ(Stored(refusing.ID).LastKnownTransactionTimestamp, refusing.LastKnownTransactionTimestamp);
  EXPECT_TRUE(pushes_->Events("deviceAvailabilityChanged").empty()) << "nothing changed for the browsers";
  EXPECT_TRUE(fleet_->log()->Count(logger::Level::Error, "integrator.RebootDevice: deviceID { " + refusing.ID));
}

TEST_F(DeviceActionsTest, ARebootOfAHangingTerminalIsAuditedAfterTheJobsTimeOut) {
  auto hanging = Activated(2);
  Faults(2, R"({"offline":"hang"})");
  // Without permanent workers the job runs under its own time-out.
  auto jobs = pool::New(ctx_, {pool::Size(2), pool::Workers(0), pool::TaskTimeout(std::chrono::milliseconds(300))});
  ASSERT_TRUE(jobs.ok());
  // The last value is the job's own time-out of 300 ms, in place of the default of 10 seconds that
  // the other tests use.
  auto quick = NewDeviceActionsComponent(
      {devices_, client_, NewAuditLogsComponent(storage_->AuditLogs(), nullptr, fleet_->log()),
       [this](const context::Context&, const std::string&) -> errors::Result<models::rec::Time> { return latest_; },
       *jobs, fleet_->log(), pushes_, std::chrono::milliseconds(300)});
  ASSERT_FALSE(quick->Reboot(ctx_, {hanging.ID}));
  // The entry has to be written after the job's context has run out, so this fails if the audit
  // write gives up together with the hanging call.
  ASSERT_TRUE(Eventually([&] { return Reboots().size() == 1; })) << "the reboot stays in the trail";
  EXPECT_EQ(ResultFor(hanging.ID), "failed");
  Faults(2, "{}");
  (*jobs)->Shutdown();
}

TEST_F(DeviceActionsTest, RebootOfNoKnownTerminal) {
  // An empty list is a success with nothing to do, whereas a list in which no id is known gives
  // DevicesNotFound.
  EXPECT_FALSE(actions_->Reboot(ctx_, {}));
  auto none = actions_->Reboot(ctx_, {"nosuchdevice00000000"});
  EXPECT_TRUE(errors::IsCause(none, {errors::cause::DevicesNotFound})) << errors::Text(none);
  // TearDown shuts the same pool down again, so Shutdown has to bear a second call.
  pool_->Shutdown();
  EXPECT_TRUE(Reboots().empty());
}

TEST_F(DeviceActionsTest, LocateCallsTheTerminalOnce) {
  auto d = Activated(0);
  // Locate has no job behind it: the call has been made by the time it returns, so the counter can
  // be read at once.
  ASSERT_FALSE(actions_->Locate(ctx_, d.ID));
  EXPECT_EQ(Counter(0, "locates"), 1);
  ASSERT_EQ(Requests(0).size(), 1u);
  EXPECT_EQ(Requests(0)[0].at("target").as_string(), "/v1/device/locate");
  EXPECT_TRUE(testing::json::parse(Requests(0)[0].at("body").as_string()).is_null()) << "the JSON literal null";

  // A terminal that answers with an error is reported as DeviceNotRespond, apart from an unknown
  // id and from a terminal recorded as offline.
  Faults(0, R"({"rules":[{"path":"/v1/device/locate","status":500}]})");
  auto refused = actions_->Locate(ctx_, d.ID);
  EXPECT_TRUE(errors::IsCause(refused, {errors::cause::DeviceNotRespond})) << errors::Text(refused);
  auto missing = actions_->Locate(ctx_, "nosuchdevice00000000");
  EXPECT_TRUE(errors::IsCause(missing, {errors::cause::DeviceNotFound})) << errors::Text(missing);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto gone = actions_->Locate(ctx_, offline.ID);
  EXPECT_TRUE(errors::IsCause(gone, {errors::cause::DeviceOffline})) << errors::Text(gone);
  // The offline answer comes from the stored availability; the terminal itself is running and
  // would have counted a call.
  EXPECT_EQ(Counter(1, "locates"), 0);
}

}  // namespace
}  // namespace kova::component
