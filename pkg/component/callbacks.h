#pragma once
// The service behind the terminal callbacks that carry more than a record update: users added
// or changed on a terminal (stored, passed on to every other terminal, told to browsers, audited)
// and biometric capture results (delivered to the browser socket that asked). A terminal's report
// never changes who signs in to the console: login, administrator role and password credential
// change only through the console's own routes.
#include <functional>
#include <memory>
#include <string>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/enrolment.h"
#include "pkg/component/users.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/capture.h"
#include "pkg/models/user.h"
#include "pkg/shared/record/record.h"

namespace kova::component {

inline constexpr std::string_view kCreatedViaDevice = "Device";

// A record as browsers may see it: its secret fields (keys, password hashes) left out.
template <class T>
transport::websocket::Payload ForBrowsers(const T& record) {
  auto json = shared::record::ToRedactedJson(record);
  if (!json) return transport::websocket::Payload(json.err());
  return transport::websocket::Payload::Raw(*json);
}

class CallbacksComponent {
 public:
  virtual ~CallbacksComponent() = default;
  // Stores a user added on terminal `deviceID` and gives its id.
  virtual errors::Result<std::string> AddUser(const context::Context& ctx, const std::string& deviceID,
                                              models::User user) = 0;
  // Lays the terminal's fields over the stored user; its login, administrator role and
  // credentials stay.
  virtual errors::error ModifyUser(const context::Context& ctx, const std::string& deviceID,
                                   const api::models::OnUserModifiedRequest& request) = 0;
  // A capture result that terminal `deviceID` posts for a socket; taken only when the socket's
  // capture was asked of that terminal and not answered yet (4018 otherwise). Answers at once;
  // the browser socket is told in the background. Fails also when the stored user that a
  // duplicate result names cannot be read (4002 when there is none).
  virtual errors::error SendBiometrics(const context::Context& ctx, const std::string& deviceID,
                                       const std::string& userID, const std::string& socketID,
                                       const api::models::OnCaptureResult& result) = 0;
};
using CallbacksComponentPtr = std::shared_ptr<CallbacksComponent>;

// Sends a user, as new or as changed, to every activated terminal but `exclude`; a terminal that
// cannot be reached gets the change queued (the users service).
using UserPushAll =
    std::function<errors::error(const context::Context& ctx, const models::User& user, const std::string& exclude)>;
// Writes one audit entry about a user: the action, whether the call succeeded, the user it is
// about, and the old and new values (none when null).
using UserAudit =
    std::function<errors::error(const context::Context& ctx, std::string_view action, bool success,
                                const models::User& resource, const models::User* old, const models::User* now)>;

struct CallbacksDeps {
  dal::mgo::PersistentPtr storage;
  UserPushAll createSendAll;
  UserPushAll updateSendAll;
  UserAudit audit;
  WebsocketComponentPtr websocket;
  std::shared_ptr<CaptureRequests> captures;
  logger::LoggerPtr logger;
};

CallbacksComponentPtr NewCallbacksComponent(CallbacksDeps deps);
// The same over the users service's pushes and the audit trail (entries without operator).
CallbacksComponentPtr NewCallbacksComponent(const dal::mgo::PersistentPtr& storage, UsersComponentPtr users,
                                            AuditLogsComponentPtr audit, WebsocketComponentPtr websocket,
                                            std::shared_ptr<CaptureRequests> captures, logger::LoggerPtr logger);

}  // namespace kova::component
