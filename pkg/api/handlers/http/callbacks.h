#pragma once
// The routes on which activated terminals report to the server, under "/api/callbacks/" of the
// secure listener: users added, modified and deleted, transactions, address and name changes,
// deactivation, health and capture results.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/callbacks.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/integrations/models/models.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/models/user.h"

namespace kova::component {
class Components;
}  // namespace kova::component

namespace kova::api::handlers::http {

using Ctx = context::Context;

// What the callback endpoints ask of the services besides the callbacks component; the
// composition root binds each to its service.
struct CallbackServices {
  // The terminal with this record id, none when not stored.
  std::function<errors::Result<std::optional<kova::models::Device>>(const Ctx&, const std::string& id)> device;
  // Sets one text field of the terminal's record.
  std::function<errors::error(const Ctx&, const std::string& id, const std::string& field, const std::string& value)>
      setDeviceField;
  // Deletes the terminal's record; a record without status is not asked to deactivate itself.
  std::function<errors::error(const Ctx&, const std::string& id, const kova::models::Device& device)> deactivate;
  std::function<errors::Result<kova::models::Users>(const Ctx&, const std::vector<std::string>& userIDs)>
      usersByUserIDs;
  // Removes the users from every other activated terminal (queued where unreachable), then from
  // storage; administrators are refused (5006).
  std::function<errors::error(const Ctx&, const kova::models::Users& users, const std::string& exclude)> deleteUsers;
  // Stores a reported transaction unless the terminal reported it before, and tells browsers.
  std::function<errors::error(const Ctx&, integrations::models::GetTransactionLogs entry)> storeTransaction;
  // Schedules the job that marks the terminal online and replays its pending changes.
  std::function<errors::error(const Ctx&, const std::string& id)> healthReport;
  // Audit entries without operator: a terminal change and a deleted user.
  std::function<errors::error(const Ctx&, std::string_view action, bool success, const kova::models::Device* resource,
                              const kova::models::Device* old, const kova::models::Device* now)>
      auditDevice;
  std::function<errors::error(const Ctx&, std::string_view action, const kova::models::User& resource)> auditUser;
};

// The query of the capture result.
struct onCaptureQuery {
  std::string UserID;
  std::string SocketID;
  static constexpr auto fields =
      shared::record::Fields(shared::record::F<&onCaptureQuery::UserID>("userID").query("userID"),
                             shared::record::F<&onCaptureQuery::SocketID>("socketID").query("socketID"));
};

class CallbackHandler {
 public:
  CallbackHandler(CallbackServices services, component::WebsocketComponentPtr websocket,
                  component::CallbacksComponentPtr callback, logger::LoggerPtr logger)
      : services_(std::move(services)),
        websocket_(std::move(websocket)),
        callback_(std::move(callback)),
        logger_(std::move(logger)) {}

  responses::ProducerPtr OnTransactionLog(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnUserAdded(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnUserModified(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnUserDeleted(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnConfigIPChanged(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnConfigDeviceNameChanged(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnHealthCheck(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnDeviceDeactivated(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr OnCaptureBiometrics(web::ResponseWriter& w, web::Request& r);

 private:
  // The terminal named by the path, or the answer for a lookup that failed.
  responses::ProducerPtr lookUp(const Ctx& ctx, const std::string& id, std::optional<kova::models::Device>& out);
  // The record with one field changed, stored, pushed to browsers and audited.
  responses::ProducerPtr changeDevice(web::Request& r, const std::string& field,
                                      const std::function<errors::error(web::Request&, kova::models::Device&)>& change,
                                      const component::WebsocketAction& event, bool pushOld);

  CallbackServices services_;
  component::WebsocketComponentPtr websocket_;
  component::CallbacksComponentPtr callback_;
  logger::LoggerPtr logger_;
};

// The handler over the services of the components.
std::shared_ptr<CallbackHandler> NewCallbackHandler(const component::Components& c, logger::LoggerPtr logger);

// Registers the callback routes on the callback router, in order.
server::RouteTable RegisterCallbackHandlersSecure(std::shared_ptr<CallbackHandler> handler);

}  // namespace kova::api::handlers::http
