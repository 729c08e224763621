/*
 * Takes the reports that terminals send about themselves: transactions, changes to users, changes
 * to their own settings, health and captured biometrics. A handler decodes the request with the
 * decoder from its context, passes the data to the services or the callback component, and turns a
 * failure into a status by its cause. Handlers that change a device or delete users also send an
 * event to the browsers and write an audit record. The routes go on the callback router, and the
 * "deviceID" in most paths says which device is meant.
 */
#include "pkg/api/handlers/http/callbacks.h"

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/models/users.h"
#include "pkg/api/request-context/context.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

namespace im = integrations::models;
using kova::models::Device;

// The fallback has default options: it takes a body of any content type but fails on unknown query
// keys. The returned reference may point into the request's context, so use it only while the
// request lives.
const decoder::Decoder& DecoderOf(const web::Request& r) {
  static const decoder::Decoder fallback;
  auto d = r.context.decoder;
  return d ? *d : fallback;
}

// A refused content type, a body over its limit and bad JSON all come back as one error, which the
// handlers answer with 400.
template <class T>
errors::error Body(web::Request& r, T& dst) {
  return DecoderOf(r).Struct(r, dst);
}

// Answers 404 when the cause is one of `notFound`, otherwise 500.
responses::ProducerPtr Code(const errors::error& err, std::initializer_list<errors::cause::Code> notFound) {
  return responses::Fail(errors::IsCause(err, notFound) ? 404 : 500, err);
}

// The user ids a user-deleted callback names: its first element cut at every comma, each part
// as sent; empty parts name no user.
std::vector<std::string> DeletedIDs(const models::OnUserDeletedRequest& body) {
  std::vector<std::string> out;
  if (body.empty()) return out;
  const std::string& all = body.front();
  std::size_t start = 0;
  // For "a,,b" the commas are at 1 and 2, which gives "a", "" and "b". The part after the last
  // comma is added before the loop ends, so "a," gives "a" and "", and an empty text gives one
  // empty part.
  for (;;) {
    std::size_t comma = all.find(',', start);
    out.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Returns null when the device was found and `out` is filled; otherwise the answer that the caller
// must return as it is: 500 when the lookup failed, 404 when there is no such device.
responses::ProducerPtr CallbackHandler::lookUp(const Ctx& ctx, const std::string& id, std::optional<Device>& out) {
  auto found = services_.device(ctx, id);
  if (!found) return responses::Fail(500, found.err());
  if (!*found) return responses::Fail(404, errors::Cause(errors::cause::DeviceNotFound));
  out = std::move(*found);
  return nullptr;
}

responses::ProducerPtr CallbackHandler::OnTransactionLog(web::ResponseWriter&, web::Request& r) {
  auto ctx = context::Background();
  const std::string id = r.Var("deviceID");
  std::optional<Device> device;
  // The device is looked up before the body is read, so an unknown device gets 404 even when its
  // body is malformed.
  if (auto fail = lookUp(ctx, id, device)) return fail;
  im::GetTransactionLogs entry;
  if (auto err = Body(r, entry)) return responses::Fail(400, err);
  // Must run before the entry is moved into the store, and gets the device id from the path.
  im::NormalizeKnownFields(entry, id);
  if (auto err = services_.storeTransaction(ctx, std::move(entry))) {
    // A transaction the store cannot hold is the terminal's mistake.
    if (errors::IsCause(err, {errors::cause::ValidationError})) return responses::Fail(400, err);
    if (errors::IsCause(err, {errors::cause::SizeLimit})) return responses::Fail(413, err);
    return responses::Fail(500, err);
  }
  return responses::OK();
}

responses::ProducerPtr CallbackHandler::OnUserAdded(web::ResponseWriter&, web::Request& r) {
  auto ctx = context::Background();
  models::OnUserAddedRequest body;
  if (auto err = Body(r, body)) return responses::Fail(400, err);
  kova::models::User user;
  // Copies the fields by their JSON keys. The body has already been decoded by now, so a failure
  // here is answered as the server's, with 500.
  if (auto err = shared::mapper::MapStructThroughJSON(body.User, user)) return responses::Fail(500, err);
  // The terminal's GUID becomes the user's ID. This is set after the mapping so that the mapping
  // cannot overwrite it.
  user.ID = body.User.GUID;
  // There is no lookUp here: an unknown device shows up as the DeviceNotFound cause of this call.
  // The id in the answer is the one AddUser returns.
  auto id = callback_->AddUser(ctx, r.Var("deviceID"), std::move(user));
  if (!id) return Code(id.err(), {errors::cause::DeviceNotFound});
  auto json = shared::record::ToJson(models::CreateUserResponse{*id});
  if (!json) return responses::Fail(500, json.err());
  return responses::OK(responses::Json{*json});
}

responses::ProducerPtr CallbackHandler::OnUserModified(web::ResponseWriter&, web::Request& r) {
  auto ctx = context::Background();
  models::OnUserModifiedRequest body;
  if (auto err = Body(r, body)) return responses::Fail(400, err);
  // The missing device and the missing user are both reported by this call, and both become 404.
  if (auto err = callback_->ModifyUser(ctx, r.Var("deviceID"), body)) {
    return Code(err, {errors::cause::DeviceNotFound, errors::cause::UserNotFound});
  }
  return responses::OK();
}

responses::ProducerPtr CallbackHandler::OnUserDeleted(web::ResponseWriter&, web::Request& r) {
  auto ctx = context::Background();
  const std::string id = r.Var("deviceID");
  models::OnUserDeletedRequest body;
  if (auto err = Body(r, body)) return responses::Fail(400, err);
  std::optional<Device> device;
  if (auto fail = lookUp(ctx, id, device)) return fail;
  std::vector<std::string> ids = DeletedIDs(body);
  std::vector<std::string> named;
  // Two lists are kept: `named`, without empty parts, is for the lookup, while `ids`, as sent,
  // goes to the browsers. For "7,,9" the lookup gets "7" and "9", and the event "7", "" and "9".
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(named), [](const std::string& s) { return !s.empty(); });
  if (named.empty()) return responses::OK();
  auto users = services_.usersByUserIDs(ctx, named);
  if (!users) return responses::Fail(500, users.err());
  // None of the ids belongs to a known user, so there is nothing to delete, announce or audit, and
  // the terminal gets a success.
  if (users->empty()) return responses::OK();
  // The order is delete, announce, audit. A later step that fails answers 500 but does not undo
  // the earlier ones.
  if (auto err = services_.deleteUsers(ctx, *users, id)) return responses::Fail(500, err);
  if (auto err = websocket_->Send(component::kUserDeleted, ids)) return responses::Fail(500, err);
  for (const auto& u : *users) {
    // The audit record gets a user with nothing but the ID filled in.
    kova::models::User resource;
    resource.ID = u.ID;
    if (auto err = services_.auditUser(ctx, "delete_user", resource)) return responses::Fail(500, err);
  }
  return responses::OK();
}

// The shared path of the two settings callbacks. `change` decodes the body onto a copy of the
// device, `field` names the one value to store, and `pushOld` chooses whether the browsers get the
// device as it was before the change or after it.
responses::ProducerPtr CallbackHandler::changeDevice(web::Request& r, const std::string& field,
                                                     const std::function<errors::error(web::Request&, Device&)>& change,
                                                     const component::WebsocketAction& event, bool pushOld) {
  auto ctx = context::Background();
  const std::string id = r.Var("deviceID");
  std::optional<Device> stored;
  std::optional<Device> changed;
  // The steps run in a lambda called at once, so that each early return still reaches the audit
  // below.
  auto answer = [&]() -> responses::ProducerPtr {
    if (auto fail = lookUp(ctx, id, stored)) return fail;
    // The change is made on a copy, because the audit needs the device both before and after it.
    changed = *stored;
    if (auto err = change(r, *changed)) return responses::Fail(400, err);
    // A `field` other than "ip" takes the device name, so a third setting needs its own case here.
    const std::string& value = field == "ip" ? changed->IP : changed->DeviceName;
    if (auto err = services_.setDeviceField(ctx, id, field, value)) return responses::Fail(500, err);
    if (auto err = websocket_->Send(event, component::ForBrowsers(pushOld ? *stored : *changed))) {
      return responses::Fail(500, err);
    }
    return responses::OK();
  }();
  // Both pointers are null when the lookup failed. When only the body was refused, `now` points at
  // the copy made before decoding.
  const Device* resource = stored ? &*stored : nullptr;
  const Device* now = changed ? &*changed : nullptr;
  // Failed changes are audited too, with the success flag taken from the status. An audit that
  // fails is only logged, because the answer is already settled.
  if (auto err = services_.auditDevice(ctx, "modify_device", answer->HTTPCode() == 200, resource, resource, now)) {
    logger_->Error(err);
  }
  return answer;
}

responses::ProducerPtr CallbackHandler::OnConfigIPChanged(web::ResponseWriter&, web::Request& r) {
  return changeDevice(
      r, "ip",
      [](web::Request& req, Device& d) -> errors::error {
        models::OnConfigIPChangedRequest body;
        if (auto err = Body(req, body)) return err;
        // Address and port are stored as one text joined by a colon, under the single field "ip".
        d.IP = body.IP + ":" + body.Port;
        return nullptr;
      },
      component::kConfigIPChanged, false);
}

responses::ProducerPtr CallbackHandler::OnConfigDeviceNameChanged(web::ResponseWriter&, web::Request& r) {
  return changeDevice(
      r, "deviceName",
      [](web::Request& req, Device& d) -> errors::error {
        models::OnConfigDeviceNameChangedRequest body;
        if (auto err = Body(req, body)) return err;
        d.DeviceName = body.DeviceName;
        return nullptr;
      },
      component::kConfigDeviceNameChanged, true);
}

responses::ProducerPtr CallbackHandler::OnHealthCheck(web::ResponseWriter&, web::Request& r) {
  // Any failure of the report is answered with 500; an unknown device is not told apart here.
  if (auto err = services_.healthReport(context::Background(), r.Var("deviceID"))) return responses::Fail(500, err);
  return responses::OK(responses::Json{R"({"health":"ok"})"});
}

responses::ProducerPtr CallbackHandler::OnDeviceDeactivated(web::ResponseWriter&, web::Request& r) {
  auto ctx = context::Background();
  const std::string id = r.Var("deviceID");
  std::optional<Device> device;
  auto answer = [&]() -> responses::ProducerPtr {
    if (auto fail = lookUp(ctx, id, device)) return fail;
    models::OnConfigDeviceDeactivatedRequest body;
    // The body has to decode for the deactivation to go ahead, but none of its values is used
    // afterwards.
    if (auto err = Body(r, body)) return responses::Fail(400, err);
    // The status is cleared on a copy, so the audit below still gets the device with the status it
    // had.
    Device unasked = *device;
    unasked.Status.clear();
    if (auto err = services_.deactivate(ctx, id, unasked)) return responses::Fail(500, err);
    // The browsers get only the device's id, not the whole device as with the settings callbacks.
    if (auto err = websocket_->Send(component::kConfigDeviceDeactivated, id)) return responses::Fail(500, err);
    return responses::OK();
  }();
  if (auto err = services_.auditDevice(ctx, "deactivate_device", answer->HTTPCode() == 200, device ? &*device : nullptr,
                                       nullptr, nullptr)) {
    logger_->Error(err);
  }
  return answer;
}

responses::ProducerPtr CallbackHandler::OnCaptureBiometrics(web::ResponseWriter&, web::Request& r) {
  models::OnCaptureResult result;
  if (auto err = Body(r, result)) return responses::Fail(400, err);
  // The capture result comes in the body, while the user and the socket it is meant for come in
  // the query.
  onCaptureQuery query;
  if (auto err = DecoderOf(r).Schema(query, r)) return responses::Fail(400, err);
  // This path has no "deviceID", so the sender is the device found on the request's context;
  // without one the id is empty. It is passed along so that the component can refuse a sender,
  // which becomes 403.
  const std::string sender = r.context.device ? r.context.device->ID : std::string();
  if (auto err = callback_->SendBiometrics(context::Background(), sender, query.UserID, query.SocketID, result)) {
    return responses::Fail(errors::IsCause(err, {errors::cause::OperationNotAllowed}) ? 403 : 500, err);
  }
  return responses::OK();
}

server::RouteTable RegisterCallbackHandlersSecure(std::shared_ptr<CallbackHandler> handler) {
  using Method = responses::ProducerPtr (CallbackHandler::*)(web::ResponseWriter&, web::Request&);
  // Uses only the second router. The path variable must be spelled "deviceID", since the handlers
  // read it by that name.
  return [handler](server::Router&, server::Router& callbacks) {
    // `add` itself is used only during registration, but the inner lambda outlives it and
    // therefore holds its own copies of the handler pointer and the method. The handler is
    // dereferenced first because std::shared_ptr has no ->* operator.
    auto add = [&](const char* method, const char* path, Method m) {
      callbacks
          .Handle(path, middleware::App(
                            [handler, m](web::ResponseWriter& w, web::Request& r) { return ((*handler).*m)(w, r); }))
          .Methods({method});
    };
    add("POST", "/api/callbacks/onTransactionLog/{deviceID}", &CallbackHandler::OnTransactionLog);
    add("POST", "/api/callbacks/{deviceID}/user-added", &CallbackHandler::OnUserAdded);
    add("POST", "/api/callbacks/{deviceID}/user-modified", &CallbackHandler::OnUserModified);
    add("POST", "/api/callbacks/{deviceID}/user-deleted", &CallbackHandler::OnUserDeleted);
    add("POST", "/api/callbacks/{deviceID}/ip-changed", &CallbackHandler::OnConfigIPChanged);
    add("POST", "/api/callbacks/{deviceID}/device-name-changed", &CallbackHandler::OnConfigDeviceNameChanged);
    add("GET", "/api/callbacks/{deviceID}/health", &CallbackHandler::OnHealthCheck);
    add("POST", "/api/callbacks/{deviceID}/device-deactivated", &CallbackHandler::OnDeviceDeactivated);
    add("POST", "/api/callbacks/capture-biometrics", &CallbackHandler::OnCaptureBiometrics);
  };
}

}  // namespace kova::api::handlers::http
