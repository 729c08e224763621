/*
 * Creates, lists, reads, changes and deletes Wiegand input formats, and reads the output default
 * from the system settings. Create, Update and Delete each call a lower-case method that does the
 * work and fills an out parameter, then pass that parameter and the answer to audit, so a refused
 * request leaves an entry as well. Deletion is the guarded path: the format must exist and must
 * not be used by the output settings, a user's card or an activated terminal. The plain reads are
 * not audited.
 */
#include "pkg/api/handlers/http/wiegand_in_settings.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/models/users.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

using kova::models::WiegandInSettings;

// Selects the terminals whose settings are read before a format is deleted.
filter::Filter ActivatedDevices() {
  return filter::NewFilters(filter::Where("status").Equal(std::string(kova::models::kDeviceActivated)));
}

errors::error NoFormat() { return errors::Cause(errors::cause::WiegandNotFound); }
errors::error InUse() { return errors::Cause(errors::cause::WiegandFormatInUse); }

}  // namespace

void WiegandInSettingsHandler::audit(const context::Context& ctx, const kova::models::Resourcer& resource,
                                     const component::AuditValue& old_value, const component::AuditValue& new_value,
                                     const kova::models::AuditAction& action, const responses::ProducerPtr& answer) {
  // The answer must not be null, since its status decides the result: exactly 200 is a success,
  // anything else a failure.
  const auto& result = answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
  // An entry that cannot be written is logged and the answer stays as it is, because the change
  // itself has already been made or refused.
  if (auto err = d_.audit->Create(ctx, resource, old_value, new_value, action, result)) {
    d_.logger->Errorf("writing the audit entry: {}", errors::Text(err));
  }
}

// Leaves format empty when the body is refused, filled but without an ID when storing fails, and
// complete on success. Create audits whichever of these it gets.
responses::ProducerPtr WiegandInSettingsHandler::create(const context::Context& ctx, web::Request& r,
                                                        WiegandInSettings& format) {
  api::models::CreateWiegandInSettingsRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, request)) return responses::Fail(400, err);
  // The fields are carried over through JSON, so a field reaches the format only if both types
  // give it the same JSON name.
  if (auto err = shared::mapper::MapStructThroughJSON(request, format)) return responses::Fail(500, errors::Wrap(err));
  auto id = d_.formats->Create(ctx, format);
  if (!id) return responses::Fail(500, id.err());
  // The ID comes from storage and is set here so that the audit entry names the new format.
  format.ID = *id;
  return JsonAnswer(api::models::CreateWiegandInSettingsResponse{*id});
}

responses::ProducerPtr WiegandInSettingsHandler::Create(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  WiegandInSettings format;
  auto answer = create(ctx, r, format);
  audit(ctx, component::Resource(&format), nullptr, format, component::kAddWiegandIn, answer);
  return answer;
}

responses::ProducerPtr WiegandInSettingsHandler::List(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::ListWiegandInSettingsRequest request;
  if (auto err = DecodeQuery(r, request)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, request)) return responses::Fail(400, err);
  // A missing, zero or negative page or size that passes validation is replaced by its default:
  // page=0 and size=0 become page 1 of 9999.
  const std::int64_t page = request.Pagination.Page > 0 ? request.Pagination.Page : 1;
  const std::int64_t size = request.Pagination.Size > 0 ? request.Pagination.Size : kWiegandInDefaultSize;
  auto formats = d_.formats->List(ctx, filter::NewFilters(), option::NewFindOptions(option::Page(page, size)));
  if (!formats) return responses::Fail(500, formats.err());
  // Counts all formats, not just the page. The count is a separate query, so a format added
  // between the two can make it differ from the list.
  auto count = d_.formats->Count(ctx, filter::NewFilters());
  if (!count) return responses::Fail(500, count.err());
  api::models::ListWiegandInSettingsResponse answer;
  for (const auto& f : *formats) answer.WISettings.push_back({f.ID, f.Name});
  // The values actually used are reported, so a caller who gave none sees the defaults.
  answer.Page = page;
  answer.Size = size;
  answer.ItemsCount = *count;
  answer.PagesCount = option::PagesCount(*count, size);
  return JsonAnswer(answer);
}

responses::ProducerPtr WiegandInSettingsHandler::GetOne(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  auto found = d_.formats->Get(ctx, filter::ByID(r.Var("id")));
  if (!found) return responses::Fail(500, found.err());
  // The outer result tells whether the lookup worked, the inner optional whether a format was
  // found; hence 500 for one and 404 for the other.
  if (!found->has_value()) return responses::Fail(404, NoFormat());
  api::models::GetWiegandInSettingsResponse answer;
  if (auto err = shared::mapper::MapStructThroughJSON(**found, answer)) return responses::Fail(500, errors::Wrap(err));
  return JsonAnswer(answer);
}

responses::ProducerPtr WiegandInSettingsHandler::update(const context::Context& ctx, web::Request& r,
                                                        component::WiegandInChange& change) {
  api::models::UpdateWiegandInSettingsRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, request)) return responses::Fail(400, err);
  auto outcome = d_.formats->Update(ctx, r.Var("id"), request);
  if (!outcome) return responses::Fail(500, outcome.err());
  // Handed over before the check below, so that Update audits what the component reported even
  // when no format had the ID.
  change = std::move(*outcome);
  if (!change.after) return responses::Fail(400, NoFormat());
  return responses::OK();
}

responses::ProducerPtr WiegandInSettingsHandler::Update(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  // An empty format stands for a body that was refused.
  component::WiegandInChange change{std::nullopt, WiegandInSettings{}};
  auto answer = update(ctx, r, change);
  // Null when the ID matched no format, so the entry then has neither a resource nor a new value.
  const WiegandInSettings* after = change.after ? &*change.after : nullptr;
  audit(ctx, component::Resource(after), change.before, after, component::kModifyWiegandIn, answer);
  return answer;
}

// Returns nullptr when no terminal stands in the way; otherwise the answer to send back as it is.
responses::ProducerPtr WiegandInSettingsHandler::checkTerminals(const context::Context& ctx, const std::string& id) {
  // A terminal that is offline cannot be asked which formats it uses, so a single one blocks the
  // deletion before any terminal is contacted.
  auto offline = d_.devices->Get(
      ctx, filter::NewFilters(filter::Where("status").Equal(std::string(kova::models::kDeviceActivated)),
                              filter::Where("availability").Equal(std::string(kova::models::kAvailabilityOffline))));
  if (!offline) return responses::Fail(500, offline.err());
  if (offline->has_value()) return responses::Fail(400, errors::Cause(errors::cause::DeviceOffline));
  auto devices = d_.devices->List(ctx, ActivatedDevices(), option::NewFindOptions());
  if (!devices) return responses::Fail(500, devices.err());
  for (const auto& device : *devices) {
    // The client is made before the capability check, so a terminal for which none can be made
    // refuses the deletion even if it has no Wiegand support.
    auto client = d_.integrator->WithOptions({.device = device});
    if (!client) return responses::Fail(400, client.err());
    if (!device.IsCapable(component::kWiegandVersion)) continue;
    auto setting = (*client)->GetDeviceWiegandSetting(ctx);
    if (!setting) return responses::Fail(500, setting.err());
    // A terminal can select several formats, so the ID is looked for in the whole list. The first
    // terminal that has it ends the search.
    const auto& ids = setting->WiegandInFormatIDs;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return responses::Fail(400, InUse());
  }
  return nullptr;
}

// Runs the checks from the nearest to the farthest: stored data first, then the terminals, each of
// which has to answer. Nothing is deleted until all have passed.
responses::ProducerPtr WiegandInSettingsHandler::remove(const context::Context& ctx, const std::string& id,
                                                        std::optional<WiegandInSettings>& found) {
  auto format = d_.formats->Get(ctx, filter::ByID(id));
  if (!format) return responses::Fail(500, format.err());
  if (!format->has_value()) return responses::Fail(404, NoFormat());
  // Set before the usage checks, so a deletion refused because the format is in use is still
  // audited against that format.
  found = std::move(*format);
  auto system = d_.settings->Get(ctx);
  if (!system) return responses::Fail(500, system.err());
  if (system->WiegandOutSettings.FormatID == id) return responses::Fail(400, InUse());
  // One user with a card in this format is enough to refuse, so a single match is fetched rather
  // than a list.
  auto holder = d_.users->GetOne(ctx, filter::NewFilters(filter::Where("cards.formatid").Equal(id)));
  if (!holder) return responses::Fail(500, holder.err());
  if (holder->has_value()) return responses::Fail(400, InUse());
  // A non-null pointer is a refusal and is passed on unchanged.
  if (auto refused = checkTerminals(ctx, id)) return refused;
  if (auto err = d_.formats->Delete(ctx, id)) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr WiegandInSettingsHandler::Delete(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  std::optional<WiegandInSettings> found;
  auto answer = remove(ctx, r.Var("id"), found);
  // The resource is null when the format was not found or could not be read. Neither an old nor a
  // new value is recorded for a deletion.
  audit(ctx, component::Resource(found ? &*found : nullptr), nullptr, nullptr, component::kDeleteWiegandIn, answer);
  return answer;
}

responses::ProducerPtr WiegandInSettingsHandler::GetWiegandOutDefault(web::ResponseWriter&, web::Request& r) {
  auto system = d_.settings->Get(rc::ServiceContext(r));
  if (!system) return responses::Fail(500, system.err());
  const auto& out = system->WiegandOutSettings;
  return JsonAnswer(api::models::GetWiegandOutDefaultResponse{out.FormatID, out.DefaultFacilityCode});
}

server::RouteTable RegisterWiegandInSettingsHandlers(std::shared_ptr<WiegandInSettingsHandler> handler) {
  // The lambda keeps its own shared pointer, so the handler lives at least as long as the route
  // table.
  return [handler](server::Router&, server::Router& api) {
    using Method = responses::ProducerPtr (WiegandInSettingsHandler::*)(web::ResponseWriter&, web::Request&);
    // The paths are relative to the API router, and each verb is registered as a route of its own.
    // The method type is spelled out because every handler must have the same signature to be
    // bound here.
    auto route = [&](const char* path, const char* verb, Method method) {
      api.Handle(path, Bind(handler, method)).Methods({verb});
    };
    route("/wiegand/in", "POST", &WiegandInSettingsHandler::Create);
    route("/wiegand/in", "GET", &WiegandInSettingsHandler::List);
    route("/wiegand/in/{id}", "GET", &WiegandInSettingsHandler::GetOne);
    route("/wiegand/in/{id}", "PUT", &WiegandInSettingsHandler::Update);
    route("/wiegand/in/{id}", "DELETE", &WiegandInSettingsHandler::Delete);
    route("/wiegand/out/default", "GET", &WiegandInSettingsHandler::GetWiegandOutDefault);
  };
}

}  // namespace kova::api::handlers::http
