// The users' pushes that run as worker-pool jobs, over a devdb storage and simulated terminals.
#include <gtest/gtest.h>

#include "pkg/api/models/users.h"
#include "pkg/component/auth.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/users.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using dal::mgo::testing::Eventually;
using namespace std::chrono_literals;

// Fixture that wires a users component to a real worker pool and two simulated terminals. A test
// starts a change with UpdateUsers and then reads the audit log and the queue from storage,
// because the push goes on in a pool job after the call has returned.
class UsersJobsTest : public testing::FleetStorageTest {
 protected:
  // One limit serves both as the pool's task time-out and as the component's jobTimeout, so the
  // two cannot drift apart.
  static constexpr auto kJob = 2s;
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 2});
    // Without permanent workers every job runs under its own time-out, long enough for the
    // terminal that answers to take its change on a loaded machine.
    auto p = pool::New(ctx_, {pool::Size(8), pool::Workers(0), pool::TaskTimeout(kJob)});
    ASSERT_TRUE(p.ok());
    pool_ = *p;
    auto wiegand = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    users_ = NewUsersComponent({.storage = storage_,
                                .integrator = client_,
                                .events = NewEventLogComponent(storage_, wiegand, client_, fleet_->log()),
                                .audit = NewAuditLogsComponent(storage_->AuditLogs(), nullptr, fleet_->log()),
                                .auth = std::make_shared<PasswordHasher>(4),
                                .pool = pool_,
                                .logger = fleet_->log(),
                                .jobTimeout = kJob});
  }
  void TearDown() override {
    // The pool stops before the base fixture is torn down, because its jobs use the storage and
    // the client that the base set up.
    pool_->Shutdown();
    FleetStorageTest::TearDown();
  }

  // A failed read marks the test as failed and yields an empty list, so the size has to be
  // asserted before indexing.
  models::EventLogs Queue(const std::string& deviceID) {
    auto found = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(deviceID)),
                                             option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::EventLogs{};
  }
  models::AuditLogs Entries(std::string_view action) {
    auto found = storage_->AuditLogs()->Find(
        ctx_, filter::NewFilters(filter::Where("auditAction").Equal(std::string(action))), option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::AuditLogs{};
  }

  pool::SchedulerPtr pool_;
  UsersComponentPtr users_;
};

TEST_F(UsersJobsTest, AJobWhoseTerminalHangsPastItsTimeOutStillQueuesAndAudits) {
  // Both terminals must be activated, since userActionSendAll addresses only terminals with that
  // status.
  auto hanging = Activated(0);
  Activated(1);
  models::User u;
  u.ID = "u-hang";
  u.UserID = "7";
  u.FirstName = "Ann";
  u.Status = std::string(models::kUserStatusPending);
  ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
  Faults(0, R"({"offline":"hang"})");

  api::models::UpdateUserRequest change;
  change.ID = u.ID;
  change.FirstName = "Anna";
  // No error here says nothing about the terminals yet: the hang happens inside the job.
  ASSERT_FALSE(users_->UpdateUsers(ctx_, {change}));
  // Waiting for the audit entry lets the reads below be made once, without polling.
  ASSERT_TRUE(Eventually([&] { return !Entries("modify_user").empty(); })) << "the job is audited";
  EXPECT_EQ(Entries("modify_user")[0].Result.value_or(models::Result{}), "success")
      << "the change is queued, as for an offline terminal";
  auto queued = Queue(hanging.ID);
  ASSERT_EQ(queued.size(), 1u) << "the terminal gets the change at its next replay";
  EXPECT_EQ(queued[0].Event.Type, models::UserUpdate);
  EXPECT_EQ(TerminalUserIDs(1), std::vector<std::string>{"7"}) << "the other terminal took it at once";
  // Ends the hang before the teardown begins.
  Faults(0, "{}");
}

}  // namespace
}  // namespace kova::component
