/*
 * Turns requests about stored configuration templates into calls on the template and device
 * components. Creating and listing first decode and validate their input, answering 400 when it is
 * refused; reading and deleting look the template up by id and answer 404 when there is none.
 * Templates read from storage leave through one conversion, so the list and the single read show
 * the same fields. Deletion is handed to the device component, since terminals can be linked to
 * the template.
 */
#include "pkg/api/handlers/http/device_templates.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

using kova::models::DeviceConfigTemplate;

// The lookup reports a missing template as an empty optional, not as an error, so reading and
// deleting create the 404 cause themselves.
errors::error NoTemplate() { return errors::Cause(errors::cause::ConfigTemplateNotFound); }

// Converts the stored form into the response form through JSON. A conversion error is handed back,
// and both callers answer 500.
errors::Result<api::models::DeviceConfigTemplateResponse> Shown(const DeviceConfigTemplate& t) {
  api::models::DeviceConfigTemplateResponse shown;
  if (auto err = shared::mapper::MapStructThroughJSON(t, shown)) return errors::error(errors::Wrap(err));
  return shown;
}

}  // namespace

responses::ProducerPtr ConfigTemplatesHandler::CreateConfigTemplate(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::CreateDeviceConfigTemplateRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, request)) return responses::Fail(400, err);
  DeviceConfigTemplate stored;
  // The body has already been accepted, so a failed conversion counts as a server error.
  if (auto err = shared::mapper::MapStructThroughJSON(request, stored)) return responses::Fail(500, errors::Wrap(err));
  auto id = d_.templates->Create(ctx, std::move(stored));
  if (!id) {
    // A template that already exists is the client's to resolve, so it gives 400; any other
    // failure gives 500.
    const bool taken = errors::IsCause(id.err(), {errors::cause::ConfigTemplateExist});
    return responses::Fail(taken ? 400 : 500, id.err());
  }
  return JsonAnswer(api::models::CreateDeviceConfigTemplateResponse{*id});
}

responses::ProducerPtr ConfigTemplatesHandler::GetConfigTemplatesList(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::ListDeviceConfigTemplatesRequest query;
  if (auto err = DecodeQuery(r, query)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, query)) return responses::Fail(400, err);
  // A page or size that is not above zero is replaced: page 0 with size 0 becomes page 1 with 20
  // templates. The replaced values are used for the query and reported in the answer.
  const std::int64_t page = query.Pagination.Page > 0 ? query.Pagination.Page : 1;
  const std::int64_t size = query.Pagination.Size > 0 ? query.Pagination.Size : kConfigTemplatesDefaultSize;
  auto found = d_.templates->ListWithCount(ctx, filter::NewFilters(filter::Where("name").Match(query.Search)),
                                           option::NewFindOptions(option::Page(page, size)));
  if (!found) return responses::Fail(500, found.err());
  api::models::ListDeviceConfigTemplatesResponse answer;
  for (const auto& t : found->first) {
    auto shown = Shown(t);
    // One template that cannot be converted fails the whole list; no shortened page is sent.
    if (!shown) return responses::Fail(500, shown.err());
    answer.DeviceConfigTemplates.push_back(std::move(*shown));
  }
  answer.Page = page;
  answer.Size = size;
  // This count comes from the query, not from the length of the page: with 45 matches and a size
  // of 20, it is 45 while the page holds at most 20. The size passed on below is already above
  // zero.
  answer.ItemsCount = found->second;
  answer.PagesCount = option::PagesCount(found->second, size);
  return JsonAnswer(answer);
}

responses::ProducerPtr ConfigTemplatesHandler::GetConfigTemplate(web::ResponseWriter&, web::Request& r) {
  auto found = d_.templates->Get(rc::ServiceContext(r), component::ByTemplateID(r.Var("deviceID")));
  if (!found) return responses::Fail(500, found.err());
  if (!found->has_value()) return responses::Fail(404, NoTemplate());
  // The first star opens the result and the second the optional, both checked above.
  auto shown = Shown(**found);
  if (!shown) return responses::Fail(500, shown.err());
  return JsonAnswer(*shown);
}

responses::ProducerPtr ConfigTemplatesHandler::DeleteConfigTemplate(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  const std::string id = r.Var("deviceID");
  // Looked up first so that an unknown id gives 404; any error from the deletion itself gives 500.
  auto found = d_.templates->Get(ctx, component::ByTemplateID(id));
  if (!found) return responses::Fail(500, found.err());
  if (!found->has_value()) return responses::Fail(404, NoTemplate());
  if (auto err = d_.devices->DeleteConfigTemplate(ctx, id)) return responses::Fail(500, err);
  return responses::OK();
}

server::RouteTable RegisterConfigTemplatesHandlers(std::shared_ptr<ConfigTemplatesHandler> handler) {
  return [handler](server::Router&, server::Router& api) {
    using Method = responses::ProducerPtr (ConfigTemplatesHandler::*)(web::ResponseWriter&, web::Request&);
    // Captures by reference, which is fine because it is used only while the routes are being
    // added. Bind receives the shared handler.
    auto route = [&](const char* path, const char* verb, Method method) {
      api.Handle(path, Bind(handler, method)).Methods({verb});
    };
    route("/devices/config/templates", "POST", &ConfigTemplatesHandler::CreateConfigTemplate);
    route("/devices/config/templates", "GET", &ConfigTemplatesHandler::GetConfigTemplatesList);
    // The variable name must stay "deviceID", since the read and delete handlers take the template
    // id from it.
    route("/devices/config/templates/{deviceID}", "GET", &ConfigTemplatesHandler::GetConfigTemplate);
    route("/devices/config/templates/{deviceID}", "DELETE", &ConfigTemplatesHandler::DeleteConfigTemplate);
  };
}

}  // namespace kova::api::handlers::http
