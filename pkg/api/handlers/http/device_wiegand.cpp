/*
 * Answers one PUT route that sends a Wiegand setting to a terminal. The body is decoded, then
 * validated, and only then handed to the component with the terminal id from the path, so a
 * refused body never reaches the component.
 */
#include "pkg/api/handlers/http/device_wiegand.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http {

responses::ProducerPtr DeviceWiegandHandler::UpdateWiegandConfig(web::ResponseWriter&, web::Request& r) {
  auto ctx = request_context::ServiceContext(r);
  api::models::UpdateWiegandConfigRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
  auto sent = wiegand_->UpdateWiegandConfig(ctx, r.Var("deviceID"), request);
  // The cause inside the error picks the status, tested from specific to general: unknown terminal
  // 404, offline terminal 400, and whatever else went wrong 500.
  if (!sent) {
    const auto& err = sent.err();
    if (errors::IsCause(err, {errors::cause::DeviceNotFound})) return responses::Fail(404, err);
    if (errors::IsCause(err, {errors::cause::DeviceOffline})) return responses::Fail(400, err);
    return responses::Fail(500, err);
  }
  return JsonAnswer(*sent);
}

// The lambda owns a share of the handler, which therefore lives as long as the route table does.
server::RouteTable RegisterDeviceWiegandHandlers(std::shared_ptr<DeviceWiegandHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices/{deviceID}/config/wiegand", Bind(handler, &DeviceWiegandHandler::UpdateWiegandConfig))
        .Methods({"PUT"});
  };
}

}  // namespace kova::api::handlers::http
