// The terminal records service, the pending changes queue and the global Wiegand push, over a
// devdb storage and simulated terminals.
#include <gtest/gtest.h>

#include "pkg/component/devices.h"
#include "pkg/component/event_log.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/wiegand_update.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

models::User U(std::string id, std::string userID, std::optional<std::uint64_t> card = std::nullopt) {
  models::User u;
  u.ID = std::move(id);
  u.UserID = std::move(userID);
  u.FirstName = "F" + u.UserID;
  u.Status = "Active";
  if (card) {
    models::UserCard c;
    c.CardID = card;
    c.FacilityCode = 1;
    c.FormatID = "f";
    u.Cards.push_back(c);
  }
  return u;
}

class PendingTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 3});
    devices_ = NewDevicesComponent(storage_, client_, fleet_->log());
    wiegand_ = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    events_ = NewEventLogComponent(storage_, wiegand_, client_, fleet_->log());
  }

  models::EventLogs Queue(const std::string& deviceID) {
    auto found = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(deviceID)),
                                             option::NewFindOptions(option::Sort("createdAt").Asc()));
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::EventLogs{};
  }
  void StoreUsers(const models::Users& users) {
    for (const auto& u : users) ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
  }
  std::size_t Count(const testing::json::array& requests, std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : requests) {
      if (r.at("method").as_string() == method && r.at("target").as_string().starts_with(prefix)) ++n;
    }
    return n;
  }

  DevicesComponentPtr devices_;
  WiegandUpdateComponentPtr wiegand_;
  EventLogComponentPtr events_;
};

TEST_F(PendingTest, ReplaysOldestFirstAndEmptiesTheQueue) {
  auto d = Activated(0);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(Requests(0).empty()) << "a terminal without pending changes is not contacted";

  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2")}, models::UserCreate));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserDelete));
  ASSERT_EQ(Queue(d.ID).size(), 2u);
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"2"}) << "the delete came after the creation";
  EXPECT_EQ(Count(Requests(0), "DELETE", "/v1/users"), 1u) << "one call deletes the whole list";
  EXPECT_TRUE(Queue(d.ID).empty());
}

TEST_F(PendingTest, UnreachableKeepsTheChangeAndRefusalsAreDropped) {
  auto d = Activated(0);
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("x", "9", 77)}, models::UserCreate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));

  // Card 77 belongs to user 9 on the terminal: user 2 is refused with a result code.
  ASSERT_FALSE(
      events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2", 77), U("c", "3")}, models::UserCreate));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("d", "4")}, models::UserCreate));
  Faults(0, R"({"offline":"refuse"})");
  auto err = events_->Send(ctx_, d.ID);
  EXPECT_TRUE(errors::IsCause(err, {errors::cause::DeviceNotRespond})) << errors::Text(err);
  EXPECT_EQ(Queue(d.ID).size(), 2u) << "a terminal that cannot be reached keeps its changes";

  Faults(0, "{}");
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), (std::vector<std::string>{"9", "1", "3", "4"}));
  EXPECT_TRUE(Queue(d.ID).empty()) << "a refused user does not block the later changes";
  EXPECT_TRUE(fleet_->log()->Count(logger::Level::Error, "refused by the device"));

  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("e", "5")}, models::UserCreate));
  Faults(0, R"({"rules":[{"path":"/v1/users*","method":"POST","status":503}]})");
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(Queue(d.ID).empty()) << "a status other than 200 is a definite refusal";
}

TEST_F(PendingTest, UpdatesOnlyUsersThatStillExistWithTheSameUserID) {
  auto d = Activated(0);
  StoreUsers({U("a", "1"), U("b", "20")});
  ASSERT_FALSE(
      events_->Create(ctx_, d.ID, models::Users{U("a", "1"), U("b", "2"), U("gone", "3")}, models::UserUpdate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"1"});
  EXPECT_EQ(Count(Requests(0), "PUT", "/v1/users"), 1u);

  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("gone", "3")}, models::UserUpdate));
  fleet_->terminal(0).ResetRequests();
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_EQ(Count(Requests(0), "PUT", "/v1/users"), 0u);
  EXPECT_TRUE(Queue(d.ID).empty());
}

TEST_F(PendingTest, UnknownTypeIsDroppedAndTheNextChangeFollows) {
  auto d = Activated(0);
  models::EventLog odd;
  odd.DeviceID = d.ID;
  odd.Event.Type = static_cast<models::EventType>(7);
  ASSERT_TRUE(storage_->EventLogs()->Insert(ctx_, odd).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(events_->Create(ctx_, d.ID, models::Users{U("a", "1")}, models::UserCreate));
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(fleet_->log()->Count(logger::Level::Error, "event type { 7 } is { undefined }"));
  EXPECT_EQ(TerminalUserIDs(0), std::vector<std::string>{"1"});
  EXPECT_TRUE(Queue(d.ID).empty());
}

TEST_F(PendingTest, SendForAMissingTerminal) {
  EXPECT_TRUE(errors::IsCause(events_->Send(ctx_, "nobody"), {errors::cause::DeviceNotFound}));
}

TEST_F(PendingTest, GlobalWiegandPushSendsQueuesAndSkips) {
  auto online = Activated(0);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto pairing = fleet_->Record(2);
  pairing.Status = std::string(models::kDeviceAuthenticated);
  ASSERT_TRUE(storage_->Devices()->InsertOne(ctx_, pairing).ok());

  ASSERT_FALSE(wiegand_->GlobalWiegandSettingSendAll(ctx_, *events_));
  auto policy = State(0).at("policy").as_object();
  EXPECT_EQ(policy.at("wiegandFormats").as_array().size(), DefaultWiegandFormats().size());
  EXPECT_EQ(policy.at("wiegandFormats").as_array()[0].at("name").as_string(), DefaultWiegandFormats()[0].Name);
  EXPECT_TRUE(Requests(1).empty());
  EXPECT_TRUE(Requests(2).empty()) << "a terminal that is not activated is left out";
  ASSERT_EQ(Queue(offline.ID).size(), 1u);
  EXPECT_EQ(Queue(offline.ID)[0].Event.Type, models::GlobalWiegandConfigUpdateSend);
  EXPECT_TRUE(Queue(online.ID).empty());

  // The replay sends the settings stored now; a failed send keeps the change.
  ASSERT_FALSE(storage_->WiegandInSettings()->DeleteMany(ctx_, filter::NewFilters()));
  Faults(1, R"({"rules":[{"path":"/v1/policy/wiegand","method":"PUT","status":500}]})");
  EXPECT_TRUE(events_->Send(ctx_, offline.ID));
  EXPECT_EQ(Queue(offline.ID).size(), 1u);
  Faults(1, "{}");
  ASSERT_FALSE(events_->Send(ctx_, offline.ID));
  EXPECT_TRUE(Queue(offline.ID).empty());
  EXPECT_TRUE(State(1).at("policy").at("wiegandFormats").as_array().empty());
}

TEST_F(PendingTest, TerminalRecords) {
  auto d = Activated(0);
  auto none = devices_->Get(ctx_, ByDeviceID("nobody"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto page =
      devices_->ListWithCount(ctx_, filter::NewFilters(), option::NewFindOptions(option::Skip(20), option::Limit(20)));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->first.empty());
  EXPECT_EQ(page->second, 1);

  auto renamed = devices_->SetName(ctx_, d.ID, "Door");
  ASSERT_FALSE(renamed.err) << errors::Text(renamed.err);
  EXPECT_EQ(renamed.value->DeviceName, d.DeviceName) << "the record as it was";
  EXPECT_EQ(State(0).at("deviceName").as_string(), "Door");

  ASSERT_FALSE(devices_->Update(
      ctx_, ByDeviceID(d.ID),
      dal::queries::update::NewUpdate(
          dal::queries::update::Field("availability").Set(std::string(models::kAvailabilityOffline)))));
  auto refused = devices_->SetName(ctx_, d.ID, "Gate");
  EXPECT_TRUE(errors::IsCause(refused.err, {errors::cause::DeviceOffline}));
  EXPECT_FALSE(refused.value);
  EXPECT_EQ((*devices_->Get(ctx_, ByDeviceID(d.ID)))->DeviceName, "Gate") << "the stored name changes first";
  EXPECT_TRUE(errors::IsCause(devices_->SetName(ctx_, "nobody", "x").err, {errors::cause::DeviceNotFound}));

  fleet_->terminal(0).ResetRequests();
  ASSERT_FALSE(devices_->DeactivateOne(ctx_, d.ID, *(*devices_->Get(ctx_, ByDeviceID(d.ID)))));
  EXPECT_TRUE(Requests(0).empty()) << "an offline terminal is not contacted";
  EXPECT_EQ(*devices_->Count(ctx_, filter::NewFilters()), 0);

  auto again = Activated(1);
  auto ids = devices_->DeactivateMany(ctx_, {again.ID, "nobody"}, {again});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_FALSE(State(1).at("activated").as_bool()) << "a reachable activated terminal is deactivated";
  EXPECT_EQ(*devices_->Count(ctx_, filter::NewFilters()), 0);
}

}  // namespace
}  // namespace kova::component
