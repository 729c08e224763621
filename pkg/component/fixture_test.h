#pragma once
// Services over a devdb storage, talking to simulated terminals.
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "pkg/component/startup.h"
#include "pkg/component/websocket.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/fleet_test.h"

namespace kova::component::testing {

namespace fleet = integrations::testing;
namespace json = boost::json;

class FleetStorageTest : public dal::mgo::testing::StorageTest {
 protected:
  void Start(const fleet::FleetOptions& options) {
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

  // Terminal i activated and stored under the id "dev<i>".
  models::Device Activated(std::size_t i, std::string_view availability = models::kAvailabilityOnline) {
    auto d = fleet_->Activate(*activator_, i);
    EXPECT_TRUE(d.ok()) << errors::Text(d.err());
    if (!d.ok()) return {};
    d->Availability = std::string(availability);
    EXPECT_TRUE(storage_->Devices()->InsertOne(ctx_, *d).ok());
    fleet_->terminal(i).ResetRequests();
    return *d;
  }

  json::object State(std::size_t i) { return json::parse(fleet_->terminal(i).State()).as_object(); }
  json::array Requests(std::size_t i) { return json::parse(fleet_->terminal(i).Requests()).as_array(); }
  std::vector<std::string> TerminalUserIDs(std::size_t i) {
    std::vector<std::string> out;
    const auto state = State(i);
    for (const auto& u : state.at("users").as_array()) out.emplace_back(u.at("userID").as_string());
    return out;
  }
  void Faults(std::size_t i, std::string_view faults) { ASSERT_FALSE(fleet_->terminal(i).SetFaults(faults)); }

  context::Context ctx_ = context::Background();
  dal::mgo::PersistentPtr storage_;
  std::unique_ptr<fleet::Fleet> fleet_;
  integrations::IntegratorPtr client_;
  integrations::ActivatorPtr activator_;
};

}  // namespace kova::component::testing
