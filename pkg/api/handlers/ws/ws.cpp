/*
 * Connects the websocket to the HTTP routes and to the event handlers. Serve takes over a
 * connection under the session's ID, and an event handler's error goes to ErrorNotifyHandler,
 * which sends it back to the socket that caused it.
 */
#include "pkg/api/handlers/ws/ws.h"

#include "pkg/api/middleware/handlers.h"

namespace kova::api::handlers::ws {
responses::ProducerPtr WebsocketHandler::ServeWs(http::ResponseWriter& w, http::Request& r) {
  if (auto err = websocket_->Serve(w, r, r.context.session_id)) {
    logger_->Errorf("[ServeWs] {}", errors::Text(errors::Wrap(err)));
  }
  // Serve deals with the response itself, so no answer is produced even after an error.
  return nullptr;
}

server::RouteTable RegisterWebsocketHandlers(std::shared_ptr<WebsocketHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/ws",
               middleware::App([handler](http::ResponseWriter& w, http::Request& r) { return handler->ServeWs(w, r); }))
        .Methods({"GET", "POST"})
        .WebSocket();
  };
}

errors::error ErrorNotifyHandler::Handle(const hub::EventType& type, const hub::Event& event,
                                         const errors::error& err) {
  logger_->Errorf("[WEBSOCKET ERROR] {} [ACTION] {} [SocketID] {}", errors::Text(err), event.EventType, event.SocketID);
  // Only a weak reference is held, so the service may be gone by now; the error is then logged but
  // not sent.
  auto websocket = websocket_.lock();
  if (!websocket) return hub::kHubStopped;
  // Addressed to the one socket of the event, so other browsers do not see the error.
  return websocket->Send(component::WebsocketAction(type.String()), hub::Payload(err), {event.SocketID});
}

errors::error RegisterEventHandlers(hub::Service& websocket, const component::WebsocketComponentPtr& service,
                                    hub::EventHandlerPtr capture_biometrics, const logger::LoggerPtr& logger) {
  return websocket.RegisterHandlers({
      hub::ErrorNotify(component::kErrorNotify, std::make_shared<ErrorNotifyHandler>(service, logger)),
      hub::Handler(component::kUserCaptureBiometrics, std::move(capture_biometrics)),
  });
}

}  // namespace kova::api::handlers::ws
