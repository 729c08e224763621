/*
 * Serves single terminal records: reading, linking to a template, renaming and deleting, plus
 * deletion of several at once. The single-record changes are split in two: an inner method does
 * the work and hands back the terminal it met through optionals, and the public method then audits
 * the outcome, so refusals are recorded as well. A failed audit write is logged and leaves the
 * answer alone. Reading writes no audit entry.
 */
#include "pkg/api/handlers/http/device_records.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

namespace rc = request_context;
namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;
using kova::models::Device;
using shared::mapper::MapStructThroughJSON;

errors::error NoDevice() { return errors::Cause(errors::cause::DeviceNotFound); }

// Opening a terminal: no such record 404, a terminal the client refuses 400, the rest 500.
int OpenStatus(const errors::error& err) {
  if (errors::IsCause(err, {errors::cause::DeviceNotFound})) return 404;
  if (errors::IsCause(err, {errors::cause::DeviceOffline})) return 400;
  return 500;
}

// Exactly 200 is success; every other status is audited as failed.
const kova::models::Result& ResultOf(const responses::ProducerPtr& answer) {
  return answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
}

// Gives the audit a pointer into the optional, or null when nothing was found. The pointer is good
// only while the optional lives and keeps its value.
template <class T>
const T* Ptr(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

}  // namespace

void DeviceRecordsHandler::audit(const context::Context& ctx, const Device* device,
                                 const component::AuditValue& old_value, const component::AuditValue& new_value,
                                 const kova::models::AuditAction& action, const kova::models::Result& result) {
  if (auto err = d_.audit->Create(ctx, component::Resource(device), old_value, new_value, action, result)) {
    d_.logger->Errorf("writing the audit entry: {}", errors::Text(err));
  }
}

responses::ProducerPtr DeviceRecordsHandler::GetByID(web::ResponseWriter&, web::Request& r) {
  auto view = d_.view->Open(rc::ServiceContext(r), r.Var("deviceID"));
  if (!view) return responses::Fail(OpenStatus(view.err()), view.err());
  // The answer is put together from three sources: the configuration fills its top level, the
  // Wiegand setting and the stored record each fill a member of their own. If one mapping fails
  // the whole answer is a 500, never a partial one.
  api::models::DeviceResponse answer;
  if (auto err = MapStructThroughJSON(view->config, answer)) return responses::Fail(500, err);
  // Mapped separately because the answer holds this part in its own member, Wiegand.
  if (auto err = MapStructThroughJSON(view->config.DeviceWiegandSetting, answer.Wiegand)) {
    return responses::Fail(500, err);
  }
  if (auto err = MapStructThroughJSON(view->device, answer.SystemInfo)) return responses::Fail(500, err);
  return JsonAnswer(answer);
}

responses::ProducerPtr DeviceRecordsHandler::link(const context::Context& ctx, web::Request& r,
                                                  std::optional<Device>& before, std::optional<Device>& after) {
  const auto id = r.Var("deviceID");
  auto found = d_.devices->Get(ctx, component::ByDeviceID(id));
  if (!found) return responses::Fail(500, found.err());
  if (!found->has_value()) return responses::Fail(404, NoDevice());
  // Both are set before the body is read, so a bad body or an unknown template is still audited
  // against this terminal, with equal values before and after.
  before = **found;
  after = before;
  api::models::UpdateDeviceSystemInfoRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  // Stays empty when the request gives no template id. The update below runs all the same, so
  // leaving the id out removes the existing link.
  std::optional<kova::models::DeviceNamedConfig> named;
  if (request.NamedConfigID) {
    auto tpl = d_.templates->Get(ctx, component::ByTemplateID(*request.NamedConfigID));
    if (!tpl) return responses::Fail(500, tpl.err());
    // Checked before the write, so a terminal is never linked to a template that was not found.
    // The id and name are then copied from the template into the terminal's record.
    if (!tpl->has_value()) return responses::Fail(404, errors::Cause(errors::cause::NamedConfigNotFound));
    named = kova::models::DeviceNamedConfig{(*tpl)->ID, (*tpl)->Name};
  }
  if (auto err = d_.devices->Update(ctx, component::ByDeviceID(id),
                                    update::NewUpdate(update::Field("namedConfig").Set(named)))) {
    return responses::Fail(500, err);
  }
  // Changed only once the store has accepted the write. The move has to follow the update, which
  // still needs named.
  after->NamedConfig = std::move(named);
  return responses::OK();
}

responses::ProducerPtr DeviceRecordsHandler::Update(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  std::optional<Device> before;
  std::optional<Device> after;
  auto answer = link(ctx, r, before, after);
  // before and after are both empty if the terminal was not found; the entry is then written
  // without a terminal.
  audit(ctx, Ptr(after), before, after, component::kModifyDevice, ResultOf(answer));
  return answer;
}

responses::ProducerPtr DeviceRecordsHandler::rename(const context::Context& ctx, web::Request& r,
                                                    std::string& requested, std::optional<Device>& before) {
  api::models::UpdateDeviceNameRequest request;
  auto err = DecodeBody(r, request);
  // Copied before the error is looked at, so the audit entry carries whatever name could be
  // decoded, even from a refused body.
  requested = request.DeviceName;
  if (!err) err = d_.validator->Struct(ctx, request);
  if (err) {
    // No record has been read at this point, so a refused body is audited against an empty
    // terminal; Ptr then gives a pointer to it and not null.
    before = Device{};
    return responses::Fail(400, err);
  }
  auto renamed = d_.devices->SetName(ctx, r.Var("deviceID"), requested);
  // SetName gives back a record and an error side by side. The record is kept before the error is
  // checked, so a failed rename can still be audited against its terminal.
  before = std::move(renamed.value);
  if (renamed.err) return responses::Fail(500, renamed.err);
  return JsonAnswer(api::models::UpdateDeviceNameResponse{requested});
}

responses::ProducerPtr DeviceRecordsHandler::UpdateDeviceName(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  std::string requested;
  std::optional<Device> before;
  auto answer = rename(ctx, r, requested, before);
  // The audit values have the shape of the answer: {"deviceName"}.
  api::models::UpdateDeviceNameResponse previous;
  // Reading before without a check relies on SetName giving the record whenever it reports no
  // error. After a failure the previous name keeps its default.
  if (answer->HTTPCode() == 200) previous.DeviceName = before->DeviceName;
  audit(ctx, Ptr(before), previous, api::models::UpdateDeviceNameResponse{requested}, component::kModifyDevice,
        ResultOf(answer));
  return answer;
}

responses::ProducerPtr DeviceRecordsHandler::remove(const context::Context& ctx, const std::string& id,
                                                    std::optional<Device>& found) {
  auto stored = d_.devices->Get(ctx, component::ByDeviceID(id));
  if (!stored) return responses::Fail(500, stored.err());
  if (!stored->has_value()) return responses::Fail(404, NoDevice());
  // Handed out before the deactivation, so that a failed delete is audited with the terminal it
  // concerned. The deactivation then works on the same record.
  found = std::move(*stored);
  if (auto err = d_.devices->DeactivateOne(ctx, id, *found)) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr DeviceRecordsHandler::Delete(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  std::optional<Device> found;
  auto answer = remove(ctx, r.Var("deviceID"), found);
  audit(ctx, Ptr(found), nullptr, nullptr, component::kDeleteDevice, ResultOf(answer));
  return answer;
}

responses::ProducerPtr DeviceRecordsHandler::DeleteMany(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::DeleteManyRequest request;
  if (auto err = DecodeBody(r, request)) {
    // Without a readable body there are no ids to look up, so one entry without a terminal stands
    // for the whole call.
    audit(ctx, nullptr, nullptr, nullptr, component::kDeleteDevice, component::kFailed);
    return responses::Fail(400, err);
  }
  // The records are read before the deactivation, because the audit entries and the count below
  // need them afterwards.
  auto found = d_.devices->List(ctx, filter::NewFilters(filter::WhereID().In(request.IDs)), option::NewFindOptions());
  if (!found) return responses::Fail(500, found.err());
  auto deleted = d_.devices->DeactivateMany(ctx, request.IDs, *found);
  // The deactivation is a single call with one outcome, so every terminal found gets the same
  // result in its entry.
  const auto& result = deleted ? component::kSuccess : component::kFailed;
  for (const auto& device : *found) audit(ctx, &device, nullptr, nullptr, component::kDeleteDevice, result);
  if (!deleted) return responses::Fail(500, deleted.err());
  // Ids without a record do not stop the others: with three ids and two records, both terminals
  // are deactivated and audited as successes, and the answer is 206.
  if (found->size() != request.IDs.size()) {
    return responses::Fail(206, errors::Cause(errors::cause::DevicePartiallyDeleted));
  }
  return responses::OK();
}

server::RouteTable RegisterDeviceRecordsHandlers(std::shared_ptr<DeviceRecordsHandler> handler) {
  return [handler](server::Router&, server::Router& api) {
    using Method = responses::ProducerPtr (DeviceRecordsHandler::*)(web::ResponseWriter&, web::Request&);
    // Returns the route itself, so a caller can add further settings, as deleteMany does with its
    // body limit. The single-terminal path is registered once per verb.
    auto route = [&](const char* path, const char* verb, Method method) -> server::Route& {
      return api.Handle(path, Bind(handler, method)).Methods({verb});
    };
    route("/devices/deleteMany", "POST", &DeviceRecordsHandler::DeleteMany)
        .BodyLimit(kova::api::models::kIDListBodyLimit);
    route("/devices/{deviceID}", "PUT", &DeviceRecordsHandler::Update);
    route("/devices/{deviceID}", "GET", &DeviceRecordsHandler::GetByID);
    route("/devices/{deviceID}", "DELETE", &DeviceRecordsHandler::Delete);
    route("/devices/{deviceID}/name", "PUT", &DeviceRecordsHandler::UpdateDeviceName);
  };
}

}  // namespace kova::api::handlers::http
