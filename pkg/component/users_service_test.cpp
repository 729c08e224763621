/*
 * Builds the users service over mocks whose answers are driven by the fields of Service. The
 * constructor makes one terminal and one client per flag in reachable, and routes each WithOptions
 * call to the client of that terminal. Queue writes are caught in queued, where the tests read
 * them back. The failure fields are read at call time, so a test can set them after construction.
 */
#include <string>

#include "pkg/component/users_service_test.h"

namespace kova::component::users_fixture {

namespace {

models::Device Terminal(std::string id) {
  models::Device d;
  d.ID = std::move(id);
  d.Status = std::string(models::kDeviceActivated);
  d.Availability = std::string(models::kAvailabilityOnline);
  return d;
}

}  // namespace

models::User Person(std::string id, std::string userID) {
  models::User u;
  u.ID = std::move(id);
  u.UserID = std::move(userID);
  return u;
}

// The flags {true, false} give dev0 a working client and make dev1 fail with DeviceOffline.
Service::Service(const std::vector<bool>& reachable) {
  models::Devices list;
  for (std::size_t i = 0; i < reachable.size(); ++i) {
    list.push_back(Terminal("dev" + std::to_string(i)));
    // An unreachable terminal gets a client as well, so that clients[i] always belongs to terminal
    // i.
    clients.push_back(std::make_shared<NiceMock<MockIntegrator>>());
  }
  ON_CALL(*storage, Devices()).WillByDefault(Return(devices));
  ON_CALL(*storage, Users()).WillByDefault(Return(users));
  ON_CALL(*storage, EventLogs()).WillByDefault(Return(events));
  // The list comes back whatever the filter says, so leaving out a device cannot be observed with
  // this service.
  ON_CALL(*devices, Find(_, _, _)).WillByDefault(Return(errors::Result<models::Devices>(list)));
  // Terminals are served in parallel: each gets the client of its own id.
  ON_CALL(*root, WithOptions(_)).WillByDefault([this, reachable](const integrations::CallOptions& o) {
    // The index is what follows "dev" in the id: "dev1" gives 1.
    const std::size_t i = std::stoul(o.device->ID.substr(3));
    if (!reachable[i])
      return errors::Result<integrations::IntegratorPtr>(errors::error(errors::Cause(Code::DeviceOffline)));
    return errors::Result<integrations::IntegratorPtr>(integrations::IntegratorPtr(clients[i]));
  });
  // One row per terminal with changes queued, however many it holds.
  ON_CALL(*events, Distinct(_, _, "deviceID")).WillByDefault([this](const auto&, const auto&, const auto&) {
    if (pendingFails) return errors::Result<std::vector<std::string>>(pendingFails);
    return errors::Result<std::vector<std::string>>(pendingFor);
  });
  ON_CALL(*events, Insert(_, _)).WillByDefault([this](const auto&, const models::EventLog& e) {
    // Inserts arrive from parallel tasks, and the new id is derived from the size of queued.
    std::lock_guard lock(mu);
    if (queueFails) return errors::Result<std::string>(queueFails);
    queued.push_back(e);
    return errors::Result<std::string>(std::string("e") + std::to_string(queued.size()));
  });
  svc = NewUsersComponent({.storage = storage,
                           .integrator = root,
                           .events = NewEventLogComponent(storage, nullptr, root, log),
                           .logger = log});
}

}  // namespace kova::component::users_fixture
