#pragma once
// The push channel to browsers: events sent through the websocket hub, and the upgrade of a
// request into a socket.
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::component {

// An event name.
class WebsocketAction final : public transport::websocket::EventType {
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

class WebsocketComponent {
 public:
  virtual ~WebsocketComponent() = default;
  // Every socket when `socket_ids` is empty, else each one given (ids not connected are dropped).
  // An error payload is sent as its text in the language of the system settings.
  virtual errors::error Send(const WebsocketAction& type, const transport::websocket::Payload& payload,
                             const std::vector<std::string>& socket_ids = {}) = 0;
  virtual errors::error Serve(api::server::http::ResponseWriter& w, api::server::http::Request& r,
                              const std::string& socket_id) = 0;
};
using WebsocketComponentPtr = std::shared_ptr<WebsocketComponent>;

WebsocketComponentPtr NewWebsocketComponent(integrations::SettingsReader settings,
                                            transport::websocket::ServicePtr websocket, logger::LoggerPtr logger);

}  // namespace kova::component
