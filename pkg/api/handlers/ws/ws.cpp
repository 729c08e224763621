#include "pkg/api/handlers/ws/ws.h"

#include "pkg/api/middleware/handlers.h"

namespace kova::api::handlers::ws {
namespace {

class websocketComponent final : public WebsocketComponent {
 public:
  websocketComponent(SettingsReader settings, hub::ServicePtr websocket, logger::LoggerPtr logger)
      : settingsRepo_(std::move(settings)), websocket_(std::move(websocket)), logger_(std::move(logger)) {}

  errors::error Send(const WebsocketAction& type, const hub::Payload& payload,
                     const std::vector<std::string>& socket_ids) override {
    if (payload.Error()) {
      auto text = ErrorText(payload.Error());
      if (!text) return text.err();
      return Deliver(type, hub::Payload(*text), socket_ids);
    }
    return Deliver(type, payload, socket_ids);
  }

  errors::error Serve(http::ResponseWriter& w, http::Request& r, const std::string& socket_id) override {
    return websocket_->Accept(w, r, socket_id);
  }

 private:
  errors::error Deliver(const WebsocketAction& type, const hub::Payload& payload,
                        const std::vector<std::string>& socket_ids) {
    if (socket_ids.empty()) return websocket_->Broadcast(type, payload);
    errors::ErrorsRef failures;
    for (const auto& id : socket_ids) {
      if (auto err = websocket_->Unicast(id, type, payload)) failures = errors::Append(failures, err);
    }
    return errors::ErrorOrNil(failures);
  }

  // The error's text in the language of the system settings.
  errors::Result<std::string> ErrorText(const errors::error& err) {
    auto settings = settingsRepo_(context::Background());
    if (!settings) return errors::error(errors::Wrap(settings.err()));
    if (!*settings) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
    return errors::Unwrap(err, (*settings)->Language);
  }

  SettingsReader settingsRepo_;
  hub::ServicePtr websocket_;
  logger::LoggerPtr logger_;
};

}  // namespace

WebsocketComponentPtr NewWebsocketComponent(SettingsReader settings, hub::ServicePtr websocket,
                                            logger::LoggerPtr logger) {
  return std::make_shared<websocketComponent>(std::move(settings), std::move(websocket), std::move(logger));
}

responses::ProducerPtr WebsocketHandler::ServeWs(http::ResponseWriter& w, http::Request& r) {
  if (auto err = websocket_->Serve(w, r, r.context.session_id)) {
    logger_->Errorf("[ServeWs] {}", errors::Text(errors::Wrap(err)));
  }
  return nullptr;
}

server::RouteTable RegisterWebsocketHandlers(std::shared_ptr<WebsocketHandler> handler) {
  return [handler](server::Router&, server::Router& api) {
    api.Handle("/ws", middleware::App([handler](http::ResponseWriter& w, http::Request& r) {
         return handler->ServeWs(w, r);
       })).Methods({"GET", "POST"}).WebSocket();
  };
}

errors::error ErrorNotifyHandler::Handle(const hub::EventType& type, const hub::Event& event,
                                         const errors::error& err) {
  logger_->Errorf("[WEBSOCKET ERROR] {} [ACTION] {} [SocketID] {}", errors::Text(err), event.EventType,
                  event.SocketID);
  auto websocket = websocket_.lock();
  if (!websocket) return hub::kHubStopped;
  return websocket->Send(WebsocketAction(type.String()), hub::Payload(err), {event.SocketID});
}

errors::error RegisterEventHandlers(hub::Service& websocket, const WebsocketComponentPtr& component,
                                    hub::EventHandlerPtr capture_biometrics, const logger::LoggerPtr& logger) {
  return websocket.RegisterHandlers({
      hub::ErrorNotify(kErrorNotify, std::make_shared<ErrorNotifyHandler>(component, logger)),
      hub::Handler(kUserCaptureBiometrics, std::move(capture_biometrics)),
  });
}

}  // namespace kova::api::handlers::ws
