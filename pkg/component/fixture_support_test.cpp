// The fleet fixtures' steps, compiled once for every test that uses them.
#include <algorithm>

#include "pkg/component/fixture_test.h"
#include "pkg/component/pending_fixture_test.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component::testing {

// Has to run before a test uses the members it fills: the storage opens first, then the fleet,
// whose settings feed the activator. A failed ASSERT leaves only this function, so the later
// members then stay unset.
void FleetStorageTest::Start(const fleet::FleetOptions& options) {
  storage_ = Open();
  ASSERT_TRUE(storage_);
  fleet_ = std::make_unique<fleet::Fleet>(options);
  client_ = fleet_->Root();
  auto activator = integrations::NewDeviceActivator(context::Background(), fleet_->Settings(), fleet_->log());
  ASSERT_TRUE(activator.ok()) << errors::Text(activator.err());
  activator_ = *activator;
  auto settings = fleet_->Settings()(context::Background());
  ASSERT_TRUE(settings.ok());
  auto s = **settings;
  s.ID = "settings";
  std::string first;
  for (const auto& f : DefaultWiegandFormats()) {
    // The outgoing settings below are built on the id the storage gives the first format, so the
    // formats go in before the settings record.
    auto id = storage_->WiegandInSettings()->InsertOne(ctx_, f);
    ASSERT_TRUE(id.ok());
    if (first.empty()) first = *id;
  }
  s.WiegandOutSettings = DefaultWiegandOutSettings(first);
  ASSERT_TRUE(storage_->SystemSettings()->InsertOne(ctx_, s).ok());
}

// Overwrites the availability before the insert, so the stored record and the returned one agree.
// ASSERT cannot be used in a function that returns a value, hence EXPECT and an empty record when
// the activation fails.
models::Device FleetStorageTest::Activated(std::size_t i, std::string_view availability) {
  auto d = fleet_->Activate(*activator_, i);
  EXPECT_TRUE(d.ok()) << errors::Text(d.err());
  if (!d.ok()) return {};
  d->Availability = std::string(availability);
  EXPECT_TRUE(storage_->Devices()->InsertOne(ctx_, *d).ok());
  // Clears the calls made while pairing, so that Requests(i) starts with what the test itself
  // causes.
  fleet_->terminal(i).ResetRequests();
  return *d;
}

json::object FleetStorageTest::State(std::size_t i) { return json::parse(fleet_->terminal(i).State()).as_object(); }

json::array FleetStorageTest::Requests(std::size_t i) { return json::parse(fleet_->terminal(i).Requests()).as_array(); }

std::vector<std::string> FleetStorageTest::TerminalUserIDs(std::size_t i) {
  std::vector<std::string> out;
  // The state needs a name of its own: looping straight over State(i).at("users") would walk an
  // array inside a temporary already destroyed.
  const auto state = State(i);
  for (const auto& u : state.at("users").as_array()) out.emplace_back(u.at("userID").as_string());
  return out;
}

void FleetStorageTest::Faults(std::size_t i, std::string_view faults) {
  ASSERT_FALSE(fleet_->terminal(i).SetFaults(faults));
}

void PendingTest::SetUp() {
  FleetStorageTest::SetUp();
  Start({.count = 3});
  // These take the storage and client that Start creates, so they cannot be built earlier.
  devices_ = NewDevicesComponent(storage_, client_, fleet_->log());
  wiegand_ = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
  events_ = NewEventLogComponent(storage_, wiegand_, client_, fleet_->log());
}

models::EventLogs PendingTest::Queued(const std::string& deviceID) {
  namespace filter = dal::queries::filter;
  namespace option = dal::queries::option;
  // Sorting on "sequence" second puts entries queued in the same millisecond in queueing order.
  // Sent entries are included; Queue drops them.
  auto found = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(deviceID)),
                                           option::NewFindOptions(option::AscendingBy({"createdAt", "sequence"})));
  EXPECT_TRUE(found.ok());
  return found.ok() ? *found : models::EventLogs{};
}

models::EventLogs PendingTest::Queue(const std::string& deviceID) {
  auto all = Queued(deviceID);
  std::erase_if(all, [](const models::EventLog& e) { return e.Sent; });
  return all;
}

void PendingTest::StoreUsers(const models::Users& users) {
  for (const auto& u : users) ASSERT_TRUE(storage_->Users()->InsertOne(ctx_, u).ok());
}

json::array PendingTest::FaultRules(std::size_t i) {
  return json::parse(fleet_->terminal(i).Faults()).at("rules").as_array();
}

std::size_t PendingTest::Count(const json::array& requests, std::string_view method, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : requests) {
    // Matches by prefix, so "/v1/users" also counts a target such as "/v1/users/7".
    if (r.at("method").as_string() == method && r.at("target").as_string().starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace kova::component::testing
