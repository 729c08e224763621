/*
 * Handles what a terminal reports: a new or changed user, or the outcome of a biometric capture. A
 * user report passes through a fixed chain: check the terminal, store the user, push it to the
 * other terminals, tell the browsers. The first error ends the chain without undoing earlier
 * steps, and the outcome is audited either way. A capture result is not stored here; it is matched
 * to the socket that asked and sent there in the background.
 */
#include "pkg/component/callbacks.h"

#include <variant>

#include <fmt/format.h>

#include "pkg/api/models/devices.h"
#include "pkg/background/background.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

std::string Status(const std::string& sent, bool active) {
  if (!sent.empty()) return sent;
  return std::string(active ? models::kUserStatusActive : models::kUserStatusPending);
}

// The user as an audit entry shows it: no templates, no images, no active flag.
models::User Audited(models::User u) {
  // Set to the same value on both sides of a change, so the flag does not appear as a difference.
  u.Active = false;
  u.LIrisCode.clear();
  u.RIrisCode.clear();
  u.FaceCode.clear();
  u.LIrisImg.clear();
  u.RIrisImg.clear();
  u.FaceImg.clear();
  return u;
}

std::string FullName(const std::string& first, const std::string& last) {
  if (first.empty()) return last;
  if (last.empty()) return first;
  return first + " " + last;
}

// Filled by position, so the order must match CapturedBiometric. The two empty texts are the user
// id and name, which are given only when the biometric belongs to somebody else.
models::CapturedBiometric FromResult(const api::models::OnCaptureResult& r) {
  return {"", "", r.FaceImg, r.FaceSmallImg, r.LIrisImg, r.RIrisImg, r.LIrisCode, r.RIrisCode, r.FaceCode};
}

class callbacksComponent final : public CallbacksComponent {
 public:
  explicit callbacksComponent(CallbacksDeps d)
      : devicesRepo_(d.storage->Devices()),
        usersRepo_(d.storage->Users()),
        createSendAll_(std::move(d.createSendAll)),
        updateSendAll_(std::move(d.updateSendAll)),
        audit_(std::move(d.audit)),
        websocket_(std::move(d.websocket)),
        captures_(std::move(d.captures)),
        logger_(std::move(d.logger)) {}

  errors::Result<std::string> AddUser(const context::Context& ctx, const std::string& deviceID,
                                      models::User user) override {
    // addUser fills the id, status and origin into this same object, so the audit entry shows
    // them. A failed call is audited too, with whatever was filled in by then.
    auto id = addUser(ctx, deviceID, user);
    writeAudit(ctx, "add_user", static_cast<bool>(id), user, nullptr, nullptr);
    return id;
  }

  errors::error ModifyUser(const context::Context& ctx, const std::string& deviceID,
                           const api::models::OnUserModifiedRequest& request) override {
    std::optional<models::User> stored;
    models::User changed;
    // stored is set once the user has been found, and so decides the form of the entry. If a later
    // step fails, the entry is marked failed but still carries the old and new values; otherwise
    // it is about an empty user.
    auto err = modifyUser(ctx, deviceID, request, stored, changed);
    if (stored) {
      models::User old = Audited(*stored);
      models::User now = Audited(changed);
      writeAudit(ctx, "modify_user", !err, now, &old, &now);
    } else {
      writeAudit(ctx, "modify_user", !err, models::User{}, nullptr, nullptr);
    }
    return err;
  }

  errors::error SendBiometrics(const context::Context& ctx, const std::string& deviceID, const std::string& userID,
                               const std::string& socketID, const api::models::OnCaptureResult& result) override {
    // This check comes first, so a refused result neither reaches a browser nor causes a lookup.
    if (!captures_->Answered(socketID, deviceID)) {
      logger_->Warnf("[BIOMETRICS] capture result of device {} refused: socket {} did not ask it", deviceID, socketID);
      return errors::Cause(errors::cause::OperationNotAllowed);
    }
    const std::string code = api::models::String(result.Result);
    logger_->Infof("[BIOMETRICS] Result: {{ {} }}, UserID: {{ {} }}", code, result.UserID);
    if (result.IsSuccess()) {
      deliver(socketID, FromResult(result));
      return nullptr;
    }
    if (result.IsDuplicate()) {
      auto found = usersRepo_->FindOne(ctx, filter::NewFilters(filter::Where("userID").Equal(result.UserID)),
                                       option::NewFindOptions());
      if (!found) {
        // A lookup failure goes both ways: the browser is waiting for an answer, and the terminal
        // gets the error as its reply.
        deliver(socketID, found.err());
        return errors::Wrap(found.err());
      }
      if (!*found) {
        errors::error missing = errors::Cause(errors::cause::UserNotFound);
        deliver(socketID, missing);
        return missing;
      }
      const models::User& u = **found;
      // A duplicate of the very user being captured counts as a fresh capture. With userID "007",
      // a result naming "007" is passed on as it came, while one naming "012" sends that user's
      // stored name, images and codes instead.
      if (u.UserID == userID) {
        deliver(socketID, FromResult(result));
      } else {
        deliver(socketID,
                models::CapturedBiometric{u.UserID, FullName(u.FirstName, u.LastName), u.FaceImg, u.FaceSmallImg,
                                          u.LIrisImg, u.RIrisImg, u.LIrisCode, u.RIrisCode, u.FaceCode});
      }
      return nullptr;
    }
    // From here on the report itself has been handled, so the terminal is answered without error
    // and only the browser learns that the capture failed.
    if (result.Result == api::models::kCaptureFailed) {
      deliver(socketID, errors::New(fmt::format("capture biometrics failed result code: {{{}}}", code)));
    } else {
      deliver(socketID, errors::New(fmt::format("capture biometrics result code: {{{}}} is undefined", code)));
    }
    return nullptr;
  }

 private:
  // FindOne has three outcomes: an error, an empty result for an unknown id, and the device. Only
  // the last lets a report go on.
  errors::error findDevice(const context::Context& ctx, const std::string& deviceID) {
    auto device = devicesRepo_->FindOne(ctx, filter::ByID(deviceID));
    if (!device) return errors::Wrap(device.err());
    if (!*device) return errors::Cause(errors::cause::DeviceNotFound);
    return nullptr;
  }

  errors::Result<std::string> addUser(const context::Context& ctx, const std::string& deviceID, models::User& user) {
    if (auto err = findDevice(ctx, deviceID)) return err;
    user.CreatedVia = std::string(kCreatedViaDevice);
    user.Status = Status(user.Status, user.Active);
    auto id = usersRepo_->InsertOne(ctx, user);
    if (!id) return errors::error(errors::Wrap(id.err()));
    // The pushes and the browsers are given the new id, so the insert has to come first. If a push
    // then fails, the caller gets an error although the user stays stored.
    user.ID = *id;
    if (auto err = createSendAll_(ctx, user, deviceID)) return err;
    if (auto err = websocket_->Send(kUserAdded, ForBrowsers(user))) return err;
    return *id;
  }

  errors::error modifyUser(const context::Context& ctx, const std::string& deviceID,
                           const api::models::OnUserModifiedRequest& request, std::optional<models::User>& stored,
                           models::User& changed) {
    if (auto err = findDevice(ctx, deviceID)) return err;
    auto found = usersRepo_->FindOne(ctx, filter::ByID(request.User.GUID), option::NewFindOptions());
    if (!found) return errors::Wrap(found.err());
    if (!*found) return errors::Cause(errors::cause::UserNotFound);
    stored = **found;
    // A separate copy, so that stored keeps the old values for the audit entry.
    changed = stored->Copy();
    if (auto err = shared::mapper::MapStructThroughJSON(request.User, changed)) return err;
    // Runs after the mapping and so replaces whatever status it left: with an empty status and
    // Active true the user gets kUserStatusActive, whatever was stored before.
    if (request.User.Status.empty()) changed.Status = Status("", request.User.Active);
    // The terminal's "role" and "adminID" are its own administrator fields, stored as sent; the
    // console's login, administrator flag and credentials are not in its form and stay.
    if (auto err = usersRepo_->UpdateOne(ctx, filter::ByID(changed.ID), update::NewUpdate(update::Model(changed)))) {
      return errors::Wrap(err);
    }
    if (auto err = updateSendAll_(ctx, changed, deviceID)) return err;
    // Images become links only in the browsers' copy; the database and the terminals were given
    // changed itself.
    models::User shown = changed.Copy();
    shown.ReplaceImagesByLink();
    return websocket_->Send(kUserModified, ForBrowsers(shown));
  }

  void writeAudit(const context::Context& ctx, std::string_view action, bool success, const models::User& resource,
                  const models::User* old, const models::User* now) {
    // An audit failure is logged and does not alter the result of the call.
    if (auto err = audit_(ctx, action, success, resource, old, now)) logger_->Error(err);
  }

  // The browser is told on a background thread, so the terminal is answered at once.
  void deliver(const std::string& socketID, std::variant<models::CapturedBiometric, errors::error> item) {
    // Holds copies of the shared pointers and the socket id, not this, so the task stays valid
    // after the request and even the component are gone.
    background::Go([websocket = websocket_, logger = logger_, socketID, item = std::move(item)] {
      errors::error err;
      if (const auto* captured = std::get_if<models::CapturedBiometric>(&item)) {
        logger->Infof("[SEND BIOMETRICS] SocketID: {{ {} }}, UserID: {{ {} }}, UserName: {{ {} }}", socketID,
                      captured->UserID, captured->UserName);
        err = websocket->Send(kUserCaptureBiometrics, *captured, {socketID});
      } else {
        logger->Infof("[SEND BIOMETRICS ERROR] SocketID: {{ {} }}, Error: {{ {} }}", socketID,
                      errors::Text(std::get<errors::error>(item)));
        // The browser gets only this general cause; the detailed text stays in the log.
        err = websocket->Send(kErrorNotify, errors::error(errors::Cause(errors::cause::CaptureBiometricsFailed)),
                              {socketID});
      }
      if (err) logger->Errorf("[WEBSOCKET ERROR], {}", errors::Text(err));
    });
  }

  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::UsersRepository> usersRepo_;
  UserPushAll createSendAll_;
  UserPushAll updateSendAll_;
  UserAudit audit_;
  WebsocketComponentPtr websocket_;
  std::shared_ptr<CaptureRequests> captures_;
  logger::LoggerPtr logger_;
};

}  // namespace

CallbacksComponentPtr NewCallbacksComponent(CallbacksDeps deps) {
  return std::make_shared<callbacksComponent>(std::move(deps));
}

CallbacksComponentPtr NewCallbacksComponent(const dal::mgo::PersistentPtr& storage, UsersComponentPtr users,
                                            AuditLogsComponentPtr audit, WebsocketComponentPtr websocket,
                                            std::shared_ptr<CaptureRequests> captures, logger::LoggerPtr logger) {
  CallbacksDeps d;
  d.storage = storage;
  // Copies users, since the next closure moves it away; in the other order this one would hold a
  // null pointer.
  d.createSendAll = [users](const context::Context& ctx, const models::User& u, const std::string& exclude) {
    return users->UserCreateSendAll(ctx, u, ExcludedDevice(exclude));
  };
  d.updateSendAll = [users = std::move(users)](const context::Context& ctx, const models::User& u,
                                               const std::string& exclude) {
    return users->UserUpdateSendAll(ctx, u, ExcludedDevice(exclude));
  };
  d.audit = [audit = std::move(audit)](const context::Context& ctx, std::string_view action, bool success,
                                       const models::User& resource, const models::User* old, const models::User* now) {
    // The action is built from pointer and length, because a string_view need not end in a null
    // character.
    return audit->Create(ctx, Resource(&resource), AuditValue(old), AuditValue(now),
                         models::AuditAction(action.data(), action.size()), success ? kSuccess : kFailed);
  };
  d.websocket = std::move(websocket);
  d.captures = std::move(captures);
  d.logger = std::move(logger);
  return NewCallbacksComponent(std::move(d));
}

}  // namespace kova::component
