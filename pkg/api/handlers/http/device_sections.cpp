/*
 * Reads and changes the configuration of one terminal: each handler decodes the request, passes it
 * to the sections component with the terminal id from the path, and turns the result into a
 * response. Display, language and volume share one template, and the two whole-configuration
 * routes share another function; the rest are written out because their answers or status codes
 * differ. A body that is refused gets 400 before the component is called, and is also audited as a
 * failed change except on the date-time route. Errors from the component become responses without
 * an audit entry being written here.
 */
#include "pkg/api/handlers/http/device_sections.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

namespace am = api::models;
using Sections = component::DeviceSectionsComponent;

// No such terminal: 404; a terminal whose client is refused (recorded "Offline"): 400.
int StatusOf(const errors::error& err) {
  if (errors::IsCause(err, {errors::cause::DeviceNotFound})) return 404;
  if (errors::IsCause(err, {errors::cause::DeviceOffline})) return 400;
  // Any other cause ends up here, so a new cause that should read as the client's mistake needs
  // its own test above.
  return 500;
}

}  // namespace

// An error from writing the entry goes to the log helper and is not returned, so the caller still
// answers 400 for the refused body.
void DeviceSectionsHandler::refused(const context::Context& ctx, const kova::models::Resourcer& resource,
                                    const component::AuditValue& old_value, const component::AuditValue& new_value) {
  component::LogAuditFailure(
      logger_, audit_->Create(ctx, resource, old_value, new_value, component::kModifyDevice, component::kFailed));
}

// The request type ties the decoded body to the component method that receives it. Adding a
// section of this kind takes a request type and a method returning just an error.
template <class Req>
responses::ProducerPtr DeviceSectionsHandler::section(
    web::Request& r, errors::error (Sections::*update)(const context::Context&, const std::string&, const Req&)) {
  auto ctx = rc::ServiceContext(r);
  Req request;
  errors::error err = DecodeBody(r, request);
  // Validation runs only on a body that decoded. Both failures then meet in one branch, so either
  // gives one audit entry and a 400.
  if (!err) err = validator_->Struct(ctx, request);
  if (err) {
    // No terminal has been looked up yet, so the entry names no resource and has no values to
    // compare.
    refused(ctx, component::NoResource(), nullptr, nullptr);
    return responses::Fail(400, err);
  }
  // The member pointer is applied to the dereferenced component. A virtual method called this way
  // still reaches the object's own override.
  if (auto failed = ((*sections_).*update)(ctx, r.Var("deviceID"), request)) {
    return responses::Fail(StatusOf(failed), failed);
  }
  // The answer is the request as decoded, not a configuration read back from the terminal.
  return JsonAnswer(request);
}

responses::ProducerPtr DeviceSectionsHandler::UpdateDisplayConfig(web::ResponseWriter&, web::Request& r) {
  return section<am::UpdateDisplayConfigRequest>(r, &Sections::UpdateDisplay);
}

responses::ProducerPtr DeviceSectionsHandler::UpdateLanguageConfig(web::ResponseWriter&, web::Request& r) {
  return section<am::UpdateLanguageConfigRequest>(r, &Sections::UpdateLanguage);
}

responses::ProducerPtr DeviceSectionsHandler::UpdateVolumeConfig(web::ResponseWriter&, web::Request& r) {
  return section<am::UpdateVolumeConfigRequest>(r, &Sections::UpdateVolume);
}

// Cannot use the shared template, because the component returns a configuration instead of a bare
// error. That returned value is the answer, so it may differ from what the client sent.
responses::ProducerPtr DeviceSectionsHandler::UpdateNetworkConfig(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  am::UpdateNetworkConfigRequest request;
  errors::error err = DecodeBody(r, request);
  if (!err) err = validator_->Struct(ctx, request);
  if (err) {
    // An empty device, passed by address, so it has to stay alive until the audit call returns.
    // Both audit values are empty configurations too.
    const kova::models::Device none;
    refused(ctx, component::Resource(&none), im::NetworkConfig{}, im::NetworkConfig{});
    return responses::Fail(400, err);
  }
  auto sent = sections_->UpdateNetwork(ctx, r.Var("deviceID"), request);
  if (!sent) return responses::Fail(StatusOf(sent.err()), sent.err());
  return JsonAnswer(*sent);
}

responses::ProducerPtr DeviceSectionsHandler::GetFakeEyeDetection(web::ResponseWriter&, web::Request& r) {
  auto on = sections_->GetFakeEyeDetection(rc::ServiceContext(r), r.Var("deviceID"));
  if (!on) return responses::Fail(500, on.err());
  return JsonAnswer(am::FakeEyeDetectionResponse{*on});
}

responses::ProducerPtr DeviceSectionsHandler::UpdateFakeEyeDetection(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  am::FakeEyeDetectionRequest request;
  // The body is only decoded here; the validator is not consulted on this route.
  if (auto err = DecodeBody(r, request)) {
    const kova::models::Device none;
    refused(ctx, component::Resource(&none), im::QuarvelUpdateFakeEyeConfigResponse{}, am::FakeEyeDetectionRequest{});
    return responses::Fail(400, err);
  }
  if (auto err = sections_->UpdateFakeEyeDetection(ctx, r.Var("deviceID"), request.FakeEyeDetection)) {
    return responses::Fail(500, err);
  }
  // Echoes the requested flag once the component reports success; the terminal is not asked again.
  return JsonAnswer(am::FakeEyeDetectionResponse{request.FakeEyeDetection});
}

responses::ProducerPtr DeviceSectionsHandler::GetDateTimeConfig(web::ResponseWriter&, web::Request& r) {
  auto held = sections_->GetDateTimeConfig(rc::ServiceContext(r), r.Var("deviceID"));
  // StatusOf is not used here: an offline terminal gives 500 on this route, where the section
  // routes give 400.
  if (!held)
    return responses::Fail(errors::IsCause(held.err(), {errors::cause::DeviceNotFound}) ? 404 : 500, held.err());
  return JsonAnswer(am::DateTimeConfigResponse(*held));
}

responses::ProducerPtr DeviceSectionsHandler::UpdateDateTimeConfig(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  am::DateTimeConfigRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
  im::DateTimeConfig wanted;
  // The conversion passes through JSON, so a field must have the same JSON name in both types to
  // carry over. The body has already passed its checks, hence 500 and not 400 on failure.
  if (auto err = shared::mapper::MapStructThroughJSON(request, wanted)) return responses::Fail(500, err);
  auto done = sections_->UpdateDateTimeConfig(ctx, r.Var("deviceID"), wanted);
  if (!done)
    return responses::Fail(errors::IsCause(done.err(), {errors::cause::DeviceNotFound}) ? 404 : 500, done.err());
  // Answers with what the component returned, not with the request.
  return JsonAnswer(*done);
}

// Serves both whole-configuration routes. With check false the validator is skipped, yet a body
// that cannot be decoded is still refused with 400.
responses::ProducerPtr DeviceSectionsHandler::whole(
    web::Request& r, bool check,
    errors::error (Sections::*apply)(const context::Context&, const std::string&,
                                     const am::UpdateDeviceConfigRequest&)) {
  auto ctx = rc::ServiceContext(r);
  am::UpdateDeviceConfigRequest request;
  errors::error err = DecodeBody(r, request);
  if (!err && check) err = validator_->Struct(ctx, request);
  if (err) {
    refused(ctx, component::NoResource(), im::QuarvelDeviceConfigResponse{}, im::QuarvelDeviceConfigResponse{});
    return responses::Fail(400, err);
  }
  if (auto failed = ((*sections_).*apply)(ctx, r.Var("deviceID"), request)) {
    return responses::Fail(StatusOf(failed), failed);
  }
  // Unlike the single sections, success does not echo the configuration.
  return responses::OK();
}

responses::ProducerPtr DeviceSectionsHandler::UpdateAllConfigs(web::ResponseWriter&, web::Request& r) {
  return whole(r, true, &Sections::UpdateAll);
}

responses::ProducerPtr DeviceSectionsHandler::ImportConfig(web::ResponseWriter&, web::Request& r) {
  // With false, values the validator would refuse reach the component, so any limit on imported
  // values has to be enforced there.
  return whole(r, false, &Sections::Import);
}

// Returns a function that adds the routes when it is run. The bound routes are built from the
// shared handler it holds, and the first router is left unused.
server::RouteTable RegisterDeviceSectionsHandlers(std::shared_ptr<DeviceSectionsHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    using H = DeviceSectionsHandler;
    const std::tuple<const char*, const char*, responses::ProducerPtr (H::*)(web::ResponseWriter&, web::Request&)>
        routes[] = {
            {"PUT", "/devices/{deviceID}/config", &H::ImportConfig},
            {"PUT", "/devices/{deviceID}/config/all", &H::UpdateAllConfigs},
            {"PUT", "/devices/{deviceID}/config/display", &H::UpdateDisplayConfig},
            {"PUT", "/devices/{deviceID}/config/language", &H::UpdateLanguageConfig},
            {"PUT", "/devices/{deviceID}/config/volume", &H::UpdateVolumeConfig},
            {"PUT", "/devices/{deviceID}/config/network", &H::UpdateNetworkConfig},
            {"GET", "/devices/{deviceID}/config/fakeEyeDetection", &H::GetFakeEyeDetection},
            {"PUT", "/devices/{deviceID}/config/fakeEyeDetection", &H::UpdateFakeEyeDetection},
            {"GET", "/devices/{deviceID}/config/date-time", &H::GetDateTimeConfig},
            {"PUT", "/devices/{deviceID}/config/date-time", &H::UpdateDateTimeConfig},
        };
    // The verb is part of the match: the fakeEyeDetection and date-time paths are each registered
    // twice, once for GET and once for PUT.
    for (const auto& [method, path, fn] : routes) api.Handle(path, Bind(handler, fn)).Methods({method});
  };
}

}  // namespace kova::api::handlers::http
