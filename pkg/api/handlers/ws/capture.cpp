/*
 * Reads a capture request from a websocket event, validates it and starts the capture for the
 * socket the event came from.
 */
#include "pkg/api/handlers/ws/capture.h"

namespace kova::api::handlers::ws {
namespace {

namespace cause = errors::cause;

errors::error CaptureFailed(const errors::error& err) {
  return errors::WithCause(errors::Wrap(err), cause::CaptureBiometricsFailed);
}

}  // namespace

errors::error OnCaptureBiometricsHandler::Handle(const context::Context& ctx, const hub::Event& event) {
  logger_->Errorf("[WEBSOCKET EVENT] {} [SocketID] {}", event.EventType, event.SocketID);
  kova::models::OnCaptureBiometrics request;
  if (auto err = shared::record::FromJson(event.Payload, request)) return CaptureFailed(err);
  if (auto err = validator_->Struct(ctx, request)) return CaptureFailed(err);
  auto err = start_(ctx, event.SocketID, request);
  // Success and a busy terminal pass through unchanged; every other error gets the general capture
  // cause, so the browser can tell only "busy" apart.
  if (!err || errors::IsCause(err, {cause::DeviceIsBusy})) return err;
  return CaptureFailed(err);
}

}  // namespace kova::api::handlers::ws
