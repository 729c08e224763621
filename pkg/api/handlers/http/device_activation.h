#pragma once
// Pairing routes: the terminals' check-in on the secure listener, activation of one and of many
// terminals, and the server's certificates.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/background/background.h"
#include "pkg/component/device_activation.h"
#include "pkg/component/devices.h"
#include "pkg/component/validator.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// Writes the "activate_device" audit entry of one activation: the terminal (none when it was not
// found) and the result, "success" or "failed".
using ActivationAudit =
    std::function<errors::error(const context::Context& ctx, const std::optional<kova::models::Device>& device,
                                const kova::models::Result& result)>;

// Terminals that one handler activates at the same time; the others of a request wait their turn.
inline constexpr std::size_t kActivationsAtOnce = 8;

class DeviceActivationHandler {
 public:
  // Check-ins and activations run under `serviceCtx` (with the request's signed-in user), so that
  // activations still running are carried to their end when a request has been answered.
  DeviceActivationHandler(component::DeviceActivationComponentPtr activation, ActivationAudit audit,
                          component::WebsocketComponentPtr websocket, component::ValidatorComponentPtr validator,
                          logger::LoggerPtr logger, context::Context serviceCtx)
      : activation_(std::move(activation)),
        audit_(std::move(audit)),
        websocket_(std::move(websocket)),
        validator_(std::move(validator)),
        logger_(std::move(logger)),
        ctx_(std::move(serviceCtx)) {}

  // POST "/checkin" (secure listener).
  responses::ProducerPtr CheckIn(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/activate/{deviceID}".
  responses::ProducerPtr Activate(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/activateMany": each listed id once, at most kActivationsAtOnce at a time.
  responses::ProducerPtr ActivateMany(web::ResponseWriter& w, web::Request& r);
  // GET "/api/dev/certificates".
  responses::ProducerPtr GetCertificates(web::ResponseWriter& w, web::Request& r);

  // One activation under `ctx` with its browser event and audit entry; the audit entry is written
  // even when the event cannot be pushed. Gives the result and the first failure of the event or
  // entry.
  std::pair<kova::models::Result, errors::error> activateUnit(const context::Context& ctx, const std::string& id);

 private:
  component::DeviceActivationComponentPtr activation_;
  ActivationAudit audit_;
  component::WebsocketComponentPtr websocket_;
  component::ValidatorComponentPtr validator_;
  logger::LoggerPtr logger_;
  context::Context ctx_;
  background::Limited activations_{kActivationsAtOnce};
};

// Check-in input: "ip" and "kovaServerIP" IPv4 literals, "port" a decimal port 1-65535; else 5015.
errors::error CheckCheckIn(const api::models::CheckInDeviceRequest& r);

// The activation and certificate routes on the API subrouter.
server::RouteTable RegisterDeviceActivationHandlers(std::shared_ptr<DeviceActivationHandler> handler);
// POST "/checkin" on the root of the secure router.
server::RouteTable RegisterCheckInHandlers(std::shared_ptr<DeviceActivationHandler> handler);

}  // namespace kova::api::handlers::http
