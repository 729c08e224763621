/*
 * Passes reboot and locate requests for terminals to the actions component and maps its errors to
 * statuses. A reboot list is decoded and validated before it reaches the component, so a bad list
 * triggers no action.
 */
#include "pkg/api/handlers/http/device_actions.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http {

responses::ProducerPtr DeviceActionsHandler::Reboot(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::RebootDevicesRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
  // By now the input has been accepted, so an error here counts as the server's and gives 500.
  if (auto err = actions_->Reboot(ctx, request.DevicesIDs)) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr DeviceActionsHandler::Locate(web::ResponseWriter&, web::Request& r) {
  auto err = actions_->Locate(rc::ServiceContext(r), r.Var("deviceID"));
  if (!err) return responses::OK();
  // An unknown terminal is the caller's mistake and gives 400; other causes give 500.
  return responses::Fail(errors::IsCause(err, {errors::cause::DeviceNotFound}) ? 400 : 500, err);
}

server::RouteTable RegisterDeviceActionsHandlers(std::shared_ptr<DeviceActionsHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    // The body limit is set on this route because it takes a list of ids; locating names its
    // terminal in the path.
    api.Handle("/devices/reboot", Bind(handler, &DeviceActionsHandler::Reboot))
        .Methods({"POST"})
        .BodyLimit(kova::api::models::kIDListBodyLimit);
    api.Handle("/devices/{deviceID}/locate", Bind(handler, &DeviceActionsHandler::Locate)).Methods({"POST"});
  };
}

}  // namespace kova::api::handlers::http
