#pragma once
// The handler of the one event browsers send: "userCaptureBiometrics", a request to start a
// biometric capture on a terminal for the user being edited.
#include <functional>
#include <memory>
#include <string>

#include "pkg/component/validator.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/capture.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::api::handlers::ws {

namespace hub = transport::websocket;

// Starts the capture for the socket that asked (the devices service's OnCaptureBiometrics).
using CaptureStarter = std::function<errors::error(const context::Context& ctx, const std::string& socketID,
                                                   const kova::models::OnCaptureBiometrics& request)>;

// Runs on the hub's side: it sends nothing itself. A failure goes to the hub's error handler,
// which tells the socket: 4017 when the terminal is busy, 5017 for anything else.
class OnCaptureBiometricsHandler final : public hub::EventHandler {
 public:
  OnCaptureBiometricsHandler(CaptureStarter start, component::ValidatorComponentPtr validator, logger::LoggerPtr logger)
      : start_(std::move(start)), validator_(std::move(validator)), logger_(std::move(logger)) {}
  errors::error Handle(const context::Context& ctx, const hub::Event& event) override;

 private:
  CaptureStarter start_;
  component::ValidatorComponentPtr validator_;
  logger::LoggerPtr logger_;
};

}  // namespace kova::api::handlers::ws
