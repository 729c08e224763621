// The fleet fixture's steps, compiled once for every test that uses it.
#include "pkg/component/fixture_test.h"

namespace kova::component::testing {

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
    auto id = storage_->WiegandInSettings()->InsertOne(ctx_, f);
    ASSERT_TRUE(id.ok());
    if (first.empty()) first = *id;
  }
  s.WiegandOutSettings = DefaultWiegandOutSettings(first);
  ASSERT_TRUE(storage_->SystemSettings()->InsertOne(ctx_, s).ok());
}

models::Device FleetStorageTest::Activated(std::size_t i, std::string_view availability) {
  auto d = fleet_->Activate(*activator_, i);
  EXPECT_TRUE(d.ok()) << errors::Text(d.err());
  if (!d.ok()) return {};
  d->Availability = std::string(availability);
  EXPECT_TRUE(storage_->Devices()->InsertOne(ctx_, *d).ok());
  fleet_->terminal(i).ResetRequests();
  return *d;
}

json::object FleetStorageTest::State(std::size_t i) { return json::parse(fleet_->terminal(i).State()).as_object(); }

json::array FleetStorageTest::Requests(std::size_t i) { return json::parse(fleet_->terminal(i).Requests()).as_array(); }

std::vector<std::string> FleetStorageTest::TerminalUserIDs(std::size_t i) {
  std::vector<std::string> out;
  const auto state = State(i);
  for (const auto& u : state.at("users").as_array()) out.emplace_back(u.at("userID").as_string());
  return out;
}

void FleetStorageTest::Faults(std::size_t i, std::string_view faults) {
  ASSERT_FALSE(fleet_->terminal(i).SetFaults(faults));
}

}  // namespace kova::component::testing
