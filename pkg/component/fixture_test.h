#pragma once
// Services over a devdb storage, talking to simulated terminals (steps in fixture_support_test.cpp).
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Opens the storage and starts the fleet, with the default Wiegand settings stored.
  void Start(const fleet::FleetOptions& options);

  // Terminal i activated and stored under the id "dev<i>".
  models::Device Activated(std::size_t i, std::string_view availability = models::kAvailabilityOnline);

  json::object State(std::size_t i);
  json::array Requests(std::size_t i);
  std::vector<std::string> TerminalUserIDs(std::size_t i);
  void Faults(std::size_t i, std::string_view faults);

  context::Context ctx_ = context::Background();
  dal::mgo::PersistentPtr storage_;
  std::unique_ptr<fleet::Fleet> fleet_;
  integrations::IntegratorPtr client_;
  integrations::ActivatorPtr activator_;
};

}  // namespace kova::component::testing
