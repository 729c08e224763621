/*
 * Binds the callback handler's service hooks to the components and builds the handler.
 * NewCallbackHandler fills a CallbackServices with lambdas that hold their own copy of the
 * component handle they call, then moves it into the handler with the websocket and callbacks
 * components. Most hooks forward a single call, with ids turned into filters and field changes
 * into updates. Deleting users takes several steps, which DeleteUsers runs in a fixed order and
 * stops at the first error.
 */
#include "pkg/api/handlers/http/callbacks.h"

#include "pkg/component/components.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::api::handlers::http {
namespace {

using kova::models::Device;

// The users removed from the other terminals (queued where unreachable), then from storage;
// administrators are refused before anything changes.
errors::error DeleteUsers(const component::UsersComponentPtr& users, const dal::mgo::PersistentPtr& storage,
                          const Ctx& ctx, const kova::models::Users& list, const std::string& exclude) {
  // The whole list is checked before the first change, so one administrator among ten users means
  // none of the ten is removed anywhere.
  for (const auto& u : list) {
    if (u.IsAdmin) return errors::Cause(errors::cause::DeleteAdministrator);
  }
  // Terminals come before storage: if this step fails, the stored records are still there and the
  // call can be repeated with the same users. The excluded terminal is the one that reported the
  // deletion.
  if (auto err = users->UsersDeleteSendAll(ctx, list, component::ExcludedDevice(exclude))) return err;
  std::vector<std::string> ids;
  for (const auto& u : list) ids.push_back(u.ID);
  if (auto err = storage->Users()->DeleteMany(ctx, filter::NewFilters(filter::WhereID().In(ids)))) {
    return errors::Wrap(err);
  }
  return nullptr;
}

// A null record becomes an empty audit value, so an entry can lack its old or new side, as when
// the terminal was not found.
component::AuditValue Value(const Device* d) { return d ? component::AuditValue(*d) : component::AuditValue(); }

}  // namespace

std::shared_ptr<CallbackHandler> NewCallbackHandler(const component::Components& c, logger::LoggerPtr logger) {
  const auto& devices = c.Devices();
  const auto& users = c.Users();
  const auto& storage = c.Storage();
  const auto& transactions = c.TransactionLogs();
  const auto& health = c.Health();
  const auto& audit = c.AuditLogs();
  CallbackServices s;
  // The lambda captures a copy of the handle, not the local reference, because it runs long after
  // this function has returned.
  s.device = [devices](const Ctx& ctx, const std::string& id) { return devices->Get(ctx, filter::ByID(id)); };
  s.setDeviceField = [devices](const Ctx& ctx, const std::string& id, const std::string& field,
                               const std::string& value) {
    return devices->Update(ctx, filter::ByID(id), update::NewUpdate(update::Field(field).Set(value)));
  };
  s.deactivate = [devices](const Ctx& ctx, const std::string& id, const Device& d) {
    return devices->DeactivateOne(ctx, id, d);
  };
  s.usersByUserIDs = [users](const Ctx& ctx, const std::vector<std::string>& ids) {
    return users->GetByUserIDs(ctx, ids);
  };
  s.deleteUsers = [users, storage](const Ctx& ctx, const kova::models::Users& list, const std::string& exclude) {
    return DeleteUsers(users, storage, ctx, list, exclude);
  };
  s.storeTransaction = [transactions](const Ctx& ctx, integrations::models::GetTransactionLogs entry) {
    return transactions->CreateRaw(ctx, std::move(entry));
  };
  s.healthReport = [health](const Ctx& ctx, const std::string& id) { return health->OnHealthCheckDevice(ctx, id); };
  s.auditDevice = [audit](const Ctx& ctx, std::string_view action, bool success, const Device* resource,
                          const Device* old, const Device* now) {
    // The action is copied with its explicit length because a string_view need not end in a null
    // character.
    return audit->Create(ctx, component::Resource(resource), Value(old), Value(now),
                         kova::models::AuditAction(action.data(), action.size()),
                         success ? component::kSuccess : component::kFailed);
  };
  s.auditUser = [audit](const Ctx& ctx, std::string_view action, const kova::models::User& resource) {
    return audit->Create(ctx, component::Resource(&resource), nullptr, nullptr,
                         kova::models::AuditAction(action.data(), action.size()), component::kSuccess);
  };
  return std::make_shared<CallbackHandler>(std::move(s), c.Websocket(), c.Callbacks(), std::move(logger));
}

}  // namespace kova::api::handlers::http
