#pragma once
// The push channel to browsers: the websocket component, the endpoint "/api/ws" and the handler
// of failed inbound events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/settings.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::api::handlers::ws {

namespace http = server::http;
namespace hub = transport::websocket;

// An event name.
class WebsocketAction final : public hub::EventType {
 public:
  explicit WebsocketAction(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

inline const WebsocketAction kUserAdded{"userAdded"};
inline const WebsocketAction kUserModified{"userModified"};
inline const WebsocketAction kUserDeleted{"userDeleted"};
inline const WebsocketAction kConfigIPChanged{"configIPChanged"};
inline const WebsocketAction kConfigDeviceNameChanged{"configDeviceNameChanged"};
inline const WebsocketAction kConfigDeviceDeactivated{"configDeviceDeactivated"};
inline const WebsocketAction kDeviceAuthenticated{"deviceAuthenticated"};
inline const WebsocketAction kActionDeviceActivationSuccess{"ActionDeviceActivationSuccess"};
inline const WebsocketAction kActionDeviceActivationFail{"ActionDeviceActivationFail"};
inline const WebsocketAction kDeviceAvailabilityChanged{"deviceAvailabilityChanged"};
inline const WebsocketAction kTransactionLog{"transactionLog"};
inline const WebsocketAction kDeviceUpdateFirmwareProgress{"deviceUpdateFirmwareProgress"};
inline const WebsocketAction kDeviceFirmwareUpdateEnd{"deviceFirmwareUpdateEnd"};
inline const WebsocketAction kUserCaptureBiometrics{"userCaptureBiometrics"};
inline const WebsocketAction kErrorNotify{"errorNotify"};

// Reads the system settings record: none when the collection holds none.
using SettingsReader =
    std::function<errors::Result<std::optional<kova::models::SystemSetting>>(const context::Context& ctx)>;

class WebsocketComponent {
 public:
  virtual ~WebsocketComponent() = default;
  // Every socket when `socket_ids` is empty, else each one given (ids not connected are dropped).
  // An error payload is sent as its text in the language of the system settings.
  virtual errors::error Send(const WebsocketAction& type, const hub::Payload& payload,
                             const std::vector<std::string>& socket_ids = {}) = 0;
  virtual errors::error Serve(http::ResponseWriter& w, http::Request& r, const std::string& socket_id) = 0;
};
using WebsocketComponentPtr = std::shared_ptr<WebsocketComponent>;

WebsocketComponentPtr NewWebsocketComponent(SettingsReader settings, hub::ServicePtr websocket,
                                            logger::LoggerPtr logger);

// The endpoint "/api/ws": the socket id is the request's session id.
class WebsocketHandler {
 public:
  WebsocketHandler(WebsocketComponentPtr websocket, logger::LoggerPtr logger)
      : websocket_(std::move(websocket)), logger_(std::move(logger)) {}
  // Always gives no producer: after the upgrade the connection is the hub's, and a refused
  // handshake has been answered already.
  responses::ProducerPtr ServeWs(http::ResponseWriter& w, http::Request& r);

 private:
  WebsocketComponentPtr websocket_;
  logger::LoggerPtr logger_;
};

// Registers GET and POST "/ws" on the API subrouter.
server::RouteTable RegisterWebsocketHandlers(std::shared_ptr<WebsocketHandler> handler);

// Tells the socket of a failed inbound event what went wrong, as "errorNotify". It holds the
// component weakly: the hub holds this handler and the component holds the hub.
class ErrorNotifyHandler final : public hub::ErrHandler {
 public:
  ErrorNotifyHandler(const WebsocketComponentPtr& websocket, logger::LoggerPtr logger)
      : websocket_(websocket), logger_(std::move(logger)) {}
  errors::error Handle(const hub::EventType& type, const hub::Event& event, const errors::error& err) override;

 private:
  std::weak_ptr<WebsocketComponent> websocket_;
  logger::LoggerPtr logger_;
};

// The start-up registration: "errorNotify" first, then the handler of "userCaptureBiometrics".
errors::error RegisterEventHandlers(hub::Service& websocket, const WebsocketComponentPtr& component,
                                    hub::EventHandlerPtr capture_biometrics, const logger::LoggerPtr& logger);

}  // namespace kova::api::handlers::ws
