#pragma once
// The endpoint "/api/ws" of the push channel to browsers and the handler of failed inbound events.
#include <memory>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/websocket.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::api::handlers::ws {

namespace http = server::http;
namespace hub = transport::websocket;

// The endpoint "/api/ws": the socket id is the request's session id.
class WebsocketHandler {
 public:
  WebsocketHandler(component::WebsocketComponentPtr websocket, logger::LoggerPtr logger)
      : websocket_(std::move(websocket)), logger_(std::move(logger)) {}
  // Always gives no producer: after the upgrade the connection is the hub's, and a refused
  // handshake has been answered already.
  responses::ProducerPtr ServeWs(http::ResponseWriter& w, http::Request& r);

 private:
  component::WebsocketComponentPtr websocket_;
  logger::LoggerPtr logger_;
};

// Registers GET and POST "/ws" on the API subrouter.
server::RouteTable RegisterWebsocketHandlers(std::shared_ptr<WebsocketHandler> handler);

// Tells the socket of a failed inbound event what went wrong, as "errorNotify". It holds the
// component weakly: the hub holds this handler and the component holds the hub.
class ErrorNotifyHandler final : public hub::ErrHandler {
 public:
  ErrorNotifyHandler(const component::WebsocketComponentPtr& websocket, logger::LoggerPtr logger)
      : websocket_(websocket), logger_(std::move(logger)) {}
  errors::error Handle(const hub::EventType& type, const hub::Event& event, const errors::error& err) override;

 private:
  std::weak_ptr<component::WebsocketComponent> websocket_;
  logger::LoggerPtr logger_;
};

// The start-up registration: "errorNotify" first, then the handler of "userCaptureBiometrics".
errors::error RegisterEventHandlers(hub::Service& websocket, const component::WebsocketComponentPtr& service,
                                    hub::EventHandlerPtr capture_biometrics, const logger::LoggerPtr& logger);

}  // namespace kova::api::handlers::ws
