#pragma once
// The pending changes queue and the global Wiegand push over a devdb storage and three simulated
// terminals (steps in fixture_support_test.cpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/component/devices.h"
#include "pkg/component/event_log.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/wiegand_update.h"

namespace kova::component::testing {

class PendingTest : public FleetStorageTest {
 protected:
  void SetUp() override;

  // Every queued change, the sent ones included.
  models::EventLogs Queued(const std::string& deviceID);
  // The changes no replay has sent yet.
  models::EventLogs Queue(const std::string& deviceID);
  void StoreUsers(const models::Users& users);
  json::array FaultRules(std::size_t i);
  // How many of the requests have this method and a target starting with prefix.
  static std::size_t Count(const json::array& requests, std::string_view method, std::string_view prefix);

  DevicesComponentPtr devices_;
  WiegandUpdateComponentPtr wiegand_;
  EventLogComponentPtr events_;
};

}  // namespace kova::component::testing
