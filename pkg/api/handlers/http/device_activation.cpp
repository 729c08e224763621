/*
 * Pairs terminals with the server: takes their check-ins, activates one or many, and hands out the
 * certificates. Both activation routes go through activateUnit, which pairs each activation with a
 * browser event and an audit entry. The bulk route runs these units on a bounded background runner
 * and collects their outcomes through a shared queue, so the answer may leave before the work is
 * over. Check-ins and activations work under the handler's long-lived context instead of one tied
 * to the request.
 */
#include "pkg/api/handlers/http/device_activation.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/handlers/http/request.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/component/check_in_bounds.h"
#include "pkg/validator/rules.h"
#include "pkg/validator/validator.h"

namespace kova::api::handlers::http {
namespace {

// Leading zeros are accepted, so "00080" is port 80, while "0", "65536", signs and blanks are
// refused.
bool ValidPort(const std::string& text) {
  // Five digits at most keep the value within 99999, so stoi below cannot overflow and throw.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

}  // namespace

// Gathers the findings of all three fields before answering, so the terminal learns of each bad
// one at once; null means the input is good.
errors::error CheckCheckIn(const api::models::CheckInDeviceRequest& r) {
  std::vector<validator::FieldError> findings;
  auto report = [&](const char* field, const char* tag, const std::string& value) {
    findings.push_back({field, std::string("CheckInDeviceRequest.") + field, tag, "", value});
  };
  if (!validator::text::IsIPv4(r.IP)) report("IP", "ipv4", r.IP);
  if (!ValidPort(r.Port)) report("Port", "port", r.Port);
  if (!validator::text::IsIPv4(r.KOVAServerIP)) report("KOVAServerIP", "ipv4", r.KOVAServerIP);
  if (findings.empty()) return nullptr;
  return errors::WithCause(errors::Wrap(std::make_shared<validator::ValidationErrors>(std::move(findings))),
                           errors::cause::ValidationError);
}

responses::ProducerPtr DeviceActivationHandler::CheckIn(web::ResponseWriter&, web::Request& r) {
  api::models::CheckInDeviceRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = CheckCheckIn(request)) return responses::Fail(400, err);
  // The address the request came from is passed beside the body, since the IP in the body is only
  // what the terminal claims.
  auto outcome = activation_->CheckIn(ctx_, request, component::HostOf(r.remote_addr));
  if (!outcome) {
    // A check-in that is not allowed gives 429, which tells the terminal to slow down rather than
    // that the server broke.
    const bool refused = errors::IsCause(outcome.err(), {errors::cause::OperationNotAllowed});
    return responses::Fail(refused ? 429 : 500, outcome.err());
  }
  // Browsers are told only about a check-in that was stored. When that push fails the answer is
  // 500 although the device is already stored.
  if (outcome->stored) {
    if (auto err = websocket_->Send(component::kDeviceAuthenticated, component::DevicePayload(outcome->device))) {
      return responses::Fail(500, err);
    }
  }
  auto json = shared::record::ToJson(api::models::CreateDeviceResponse{outcome->device.ID});
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

std::pair<kova::models::Result, errors::error> DeviceActivationHandler::activateUnit(const context::Context& ctx,
                                                                                     const std::string& id) {
  auto activation = activation_->Activate(ctx, id);
  kova::models::Result result{activation.err ? kova::models::kResultFailed : kova::models::kResultSuccess};
  // Holds a push failure back instead of returning it, so that the audit entry below is still
  // written.
  errors::error pushed;
  if (activation.err) {
    logger_->Errorf("activation of device {} failed: {}", id, errors::Text(activation.err));
    pushed = websocket_->Send(component::kActionDeviceActivationFail, id);
  } else {
    const auto& d = *activation.value;
    logger_->Infof("device {} ({}) has been successfully activated", d.SerialNumber, d.ID);
    pushed = websocket_->Send(component::kActionDeviceActivationSuccess, component::DevicePayload(d));
  }
  // The value is passed on as it is, since a failed activation may have no device to name.
  auto audited = audit_(ctx, activation.value, result);
  if (audited) logger_->Errorf("activation audit of device {}: {}", id, errors::Text(audited));
  // A failed activation by itself is no error here: it shows only in the result. When both the
  // push and the audit fail, the push error is returned and the audit error is found in the log.
  return {result, pushed ? pushed : audited};
}

responses::ProducerPtr DeviceActivationHandler::Activate(web::ResponseWriter&, web::Request& r) {
  auto [result, err] = activateUnit(request_context::ServiceContext(r, ctx_), r.Var("deviceID"));
  if (err) return responses::Fail(500, err);
  // The activation failed but was reported and audited, so there is no error left to pass on; the
  // cause is in the log.
  if (result != kova::models::kResultSuccess) return responses::Fail(500, nullptr);
  return responses::OK();
}

responses::ProducerPtr DeviceActivationHandler::ActivateMany(web::ResponseWriter&, web::Request& r) {
  api::models::ActivateManyRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(request_context::ServiceContext(r), request)) return responses::Fail(400, err);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (auto& id : request.IDs) {
    // Keeps the first of each id in the order given: a, b, a becomes a, b. The set has its own
    // copy, so the id can be moved out afterwards.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  struct Outcome {
    std::string id;
    bool success = false;
    errors::error err;
  };
  // Shared with the activations, which go on after an early answer.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Outcome> arrived;
  };
  auto results = std::make_shared<Results>();
  const auto ctx = request_context::ServiceContext(r, ctx_);
  for (const auto& id : ids) {
    // The context, id and results are captured by value because this work can outlast the request
    // and this call.
    activations_.Go([this, results, ctx, id] {
      auto [result, err] = activateUnit(ctx, id);
      // Taken only after the activation is done; holding it earlier would make the activations run
      // one after another.
      std::lock_guard lock(results->mu);
      results->arrived.push_back({id, result == kova::models::kResultSuccess, err});
      results->cv.notify_all();
    });
  }
  api::models::ActivateManyResponse answer;
  // Each id started above delivers one outcome, so this many reads empty the queue. Outcomes come
  // in order of completion, not in that of the request.
  for (std::size_t read = 0; read < ids.size(); ++read) {
    Outcome next;
    {
      std::unique_lock lock(results->mu);
      // The condition is checked before sleeping, so an outcome that came before this wait is not
      // missed.
      results->cv.wait(lock, [&] { return !results->arrived.empty(); });
      next = std::move(results->arrived.front());
      results->arrived.pop_front();
    }
    // An event or audit failure ends the request at once, while the remaining activations go on. A
    // failed activation without such an error lands in FailedIDs instead.
    if (next.err) return responses::Fail(500, next.err);
    (next.success ? answer.SuccessIDs : answer.FailedIDs).push_back(next.id);
  }
  auto json = shared::record::ToJson(answer);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

responses::ProducerPtr DeviceActivationHandler::GetCertificates(web::ResponseWriter&, web::Request&) {
  auto settings = activation_->FetchSettings(ctx_);
  if (!settings) return responses::Fail(500, settings.err());
  const auto& pki = settings->Inner.PKI;
  api::models::GetCertificatesResponse answer;
  // Only the public key and the CA certificate are copied into the answer; the rest of the
  // settings stays here.
  answer.KOVA.PublicKey.assign(pki.PublicKey.begin(), pki.PublicKey.end());
  answer.TrustedCACert.assign(pki.TrustedCACert.begin(), pki.TrustedCACert.end());
  auto json = shared::record::ToJson(answer);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

server::RouteTable RegisterDeviceActivationHandlers(std::shared_ptr<DeviceActivationHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices/activate/{deviceID}",
               middleware::App([handler](web::ResponseWriter& w, web::Request& r) { return handler->Activate(w, r); }))
        .Methods({"POST"});
    api.Handle("/devices/activateMany", middleware::App([handler](web::ResponseWriter& w, web::Request& r) {
                 return handler->ActivateMany(w, r);
               }))
        .Methods({"POST"})
        .BodyLimit(kova::api::models::kIDListBodyLimit);
    api.Handle("/dev/certificates", middleware::App([handler](web::ResponseWriter& w, web::Request& r) {
                 return handler->GetCertificates(w, r);
               }))
        .Methods({"GET"});
  };
}

// Uses the root router and leaves the API one alone, so the path has no API prefix.
server::RouteTable RegisterCheckInHandlers(std::shared_ptr<DeviceActivationHandler> handler) {
  return [handler = std::move(handler)](server::Router& root, server::Router&) {
    // The check-in calls the terminal back: it never holds the threads that serve the callbacks.
    root.Handle("/checkin",
                middleware::App([handler](web::ResponseWriter& w, web::Request& r) { return handler->CheckIn(w, r); }))
        .Methods({"POST"})
        .Apart();
  };
}

}  // namespace kova::api::handlers::http
