// A user added on one simulated terminal reaches the other activated terminals; an offline one
// gets the change queued; the terminal it came from is left out.
#include <gtest/gtest.h>

#include "pkg/api/models/devices.h"
#include "pkg/component/callbacks.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/io-engine/engine.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

class CallbacksFleetTest : public testing::FleetStorageTest {
 protected:
  // The components are handed storage_, client_ and fleet_->log() as they are built, so the base
  // SetUp and Start run first. Start gives three terminals, indexed 0 to 2. users_ and callbacks_
  // share one audit_, so whatever either of them records ends up in the same audit log.
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 3});
    auto wiegand = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    auto events = NewEventLogComponent(storage_, wiegand, client_, fleet_->log());
    audit_ = NewAuditLogsComponent(storage_->AuditLogs(), io_engine::NewEngine(), fleet_->log());
    users_ = NewUsersComponent({.storage = storage_,
                                .integrator = client_,
                                .events = events,
                                .audit = audit_,
                                .auth = std::make_shared<PasswordHasher>(4),
                                .logger = fleet_->log()});
    callbacks_ =
        NewCallbacksComponent(storage_, users_, audit_, websocket_, std::make_shared<CaptureRequests>(), fleet_->log());
  }

  // Reads back the event logs stored for one device. A failed query marks the test as failed and
  // gives an empty list, so callers can go on to check the size without a crash.
  models::EventLogs Queue(const std::string& deviceID) {
    auto found = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(deviceID)),
                                             option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::EventLogs{};
  }

  UsersComponentPtr users_;
  AuditLogsComponentPtr audit_;
  std::shared_ptr<testing::PushRecorder> websocket_ = std::make_shared<testing::PushRecorder>();
  CallbacksComponentPtr callbacks_;
};

// Terminal 0 plays the reporter, terminal 1 is reachable and terminal 2 is offline, so one call
// shows the three outcomes side by side: nothing sent, sent at once, and queued.
TEST_F(CallbacksFleetTest, AUserAddedOnOneTerminalReachesTheOthers) {
  auto source = Activated(0);
  auto other = Activated(1);
  auto offline = Activated(2, models::kAvailabilityOffline);

  models::User u;
  u.ID = "g-added";
  u.UserID = "A 7";  // stored as sent; terminals are called without the space
  u.FirstName = "Ann";
  u.Active = true;
  auto id = callbacks_->AddUser(ctx_, source.ID, u);
  ASSERT_TRUE(id) << errors::Text(id.err());
  EXPECT_EQ(*id, "g-added");

  EXPECT_EQ(TerminalUserIDs(1), std::vector<std::string>{"A7"});
  // The report is made by calling callbacks_ directly, so simulated terminal 0 never held the user
  // itself. A user showing up there would mean the change was sent back to its source.
  EXPECT_TRUE(TerminalUserIDs(0).empty());
  EXPECT_TRUE(TerminalUserIDs(2).empty());
  auto queued = Queue(offline.ID);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].String(), "user_create");
  EXPECT_TRUE(Queue(source.ID).empty());
  EXPECT_TRUE(Queue(other.ID).empty());

  // A change made on the first terminal goes to the second, and is queued again for the offline one.
  api::models::OnUserModifiedRequest change;
  change.User.GUID = "g-added";
  change.User.UserID = "A 7";
  change.User.FirstName = "Anna";
  change.User.Active = true;
  ASSERT_EQ(callbacks_->ModifyUser(ctx_, source.ID, change), nullptr);
  auto state = State(1);
  // Still one user after the change: the terminal's record was updated in place and no second one
  // was added beside it.
  ASSERT_EQ(state.at("users").as_array().size(), 1u);
  EXPECT_EQ(state.at("users").as_array()[0].at("firstName").as_string(), "Anna");
  // The earlier user_create is still waiting, and the modification adds a second entry to it: 1 +
  // 1 = 2.
  EXPECT_EQ(Queue(offline.ID).size(), 2u);
  EXPECT_TRUE(TerminalUserIDs(0).empty());

  auto entries = storage_->AuditLogs()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
  ASSERT_TRUE(entries.ok());
  // One entry for AddUser and one for ModifyUser. Passing a change on to the other terminals, or
  // queuing it, adds no entry of its own.
  ASSERT_EQ(entries->size(), 2u);
}

}  // namespace
}  // namespace kova::component
