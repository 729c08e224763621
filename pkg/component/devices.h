#pragma once
// The terminal records service: reading, listing, counting, updating, renaming and removing the
// stored terminal records. It keeps nothing between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/component/enrolment.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::component {

using dal::queries::filter::Filter;
using DeviceUpdate = dal::queries::update::Update;
using FindOptions = dal::queries::option::Find;

class DevicesComponent {
 public:
  virtual ~DevicesComponent() = default;
  // The number of matching records; 0 on a failure.
  virtual errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) = 0;
  // Tells each "Activated" terminal that can be reached to deactivate itself (best effort), then
  // deletes every record with one of the ids; gives the ids unchanged.
  virtual errors::Result<std::vector<std::string>> DeactivateMany(const context::Context& ctx,
                                                                  const std::vector<std::string>& ids,
                                                                  const models::Devices& devices) = 0;
  virtual errors::error DeactivateOne(const context::Context& ctx, const std::string& id,
                                      const models::Device& device) = 0;
  // The first matching record; none and no error when nothing matches.
  virtual errors::Result<std::optional<models::Device>> Get(const context::Context& ctx, const Filter& f) = 0;
  virtual errors::Result<models::Devices> List(const context::Context& ctx, const Filter& f, const FindOptions& o) = 0;
  // One page of matching records and the count of all of them.
  virtual errors::Result<std::pair<models::Devices, std::int64_t>> ListWithCount(const context::Context& ctx,
                                                                                 const Filter& f,
                                                                                 const FindOptions& o) = 0;
  // Stores the new name, then sends it to the terminal; gives the record as it was before, also
  // with a failure of storing or sending the name (not when no client could be had). The stored
  // name stays when the terminal cannot take it.
  virtual dal::mgo::Partial<std::optional<models::Device>> SetName(const context::Context& ctx, const std::string& id,
                                                                   const std::string& name) = 0;
  // Applies the update to the first matching record.
  virtual errors::error Update(const context::Context& ctx, const Filter& f, const DeviceUpdate& u) = 0;
  // The terminals offered for enrolment (ListEnrolmentDevices).
  virtual errors::Result<EnrolmentDevices> GetEnrolmentDevices(const context::Context& ctx) = 0;
  // Starts a capture on the terminal the request names (StartCapture).
  virtual errors::error OnCaptureBiometrics(const context::Context& ctx, const std::string& socketID,
                                            const models::OnCaptureBiometrics& request) = 0;
  // Clears the link to the template on every terminal record, then deletes the template; a failed
  // clearing keeps the template.
  virtual errors::error DeleteConfigTemplate(const context::Context& ctx, const std::string& id) = 0;
};
using DevicesComponentPtr = std::shared_ptr<DevicesComponent>;

// `captures` records the captures started, for the callbacks that take their results.
DevicesComponentPtr NewDevicesComponent(
    const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator, logger::LoggerPtr logger,
    std::shared_ptr<CaptureRequests> captures = std::make_shared<CaptureRequests>());

// A terminal record as browsers get it: its JSON form without the API key.
inline transport::websocket::Payload DevicePayload(const models::Device& device) {
  auto json = shared::record::ToRedactedJson(device);
  if (!json) return transport::websocket::Payload(errors::error(errors::Wrap(json.err())));
  return transport::websocket::Payload::Raw(*json);
}

}  // namespace kova::component
