// The terminals offered for biometric enrolment.
#include "pkg/api/handlers/http/devices.h"
#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http {

// Filtering and the choice of the default are left to the component; this method only reduces each
// terminal to its id and name.
responses::ProducerPtr DeviceHandler::EnrolmentDevicesList(web::ResponseWriter&, web::Request& r) {
  auto found = devices_->GetEnrolmentDevices(request_context::ServiceContext(r));
  if (!found) return responses::Fail(500, found.err());
  api::models::EnrolmentDevicesResponse answer;
  // With no default terminal both strings stay empty, and the answer still carries a defaultDevice
  // object with an empty id and name.
  if (found->defaultDevice) answer.DefaultDevice = {found->defaultDevice->ID, found->defaultDevice->DeviceName};
  for (const auto& d : found->devices) answer.EnrolmentDevices.push_back({d.ID, d.DeviceName});
  auto json = shared::record::ToJson(answer);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

// The path has the same shape as one with a terminal id after "/devices/", so "enrolment" could be
// taken for an id if such a route were matched first.
server::RouteTable RegisterEnrolmentHandlers(std::shared_ptr<DeviceHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices/enrolment", Bind(handler, &DeviceHandler::EnrolmentDevicesList)).Methods({"GET"});
  };
}

}  // namespace kova::api::handlers::http
