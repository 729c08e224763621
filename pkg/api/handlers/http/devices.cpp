/*
 * Answers the terminal list, one page at a time. The query string is decoded and validated, turned
 * into a filter, a sort and a page, and passed to the devices component, which gives back the
 * page's terminals together with a total count. Each stored terminal is then mapped to its API
 * form, and the paging values actually used go back with the list.
 */
#include "pkg/api/handlers/http/devices.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

// Status and availability go through EqualNotEmpty, so this function makes no test of its own for
// a value the query left out.
filter::Filter ListFilter(const api::models::ListDevicesRequest& q) {
  return filter::NewFilters(filter::Where(std::span(kova::models::DeviceSearchPossibleValues)).Match(q.Search),
                            filter::Where("status").EqualNotEmpty(q.Status),
                            filter::Where("availability").EqualNotEmpty(q.Availability));
}

}  // namespace

responses::ProducerPtr DeviceHandler::List(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::ListDevicesRequest query;
  if (auto err = DecodeQuery(r, query)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, query)) return responses::Fail(400, err);
  // Zero or negative values fall back here: page -3 becomes 1 and size 0 becomes 20. Both are at
  // least 1 from here on.
  const std::int64_t page = query.Pagination.Page > 0 ? query.Pagination.Page : 1;
  const std::int64_t size = query.Pagination.Size > 0 ? query.Pagination.Size : kDevicesDefaultSize;
  auto found = devices_->ListWithCount(
      ctx, ListFilter(query),
      option::NewFindOptions(option::Sort(query.Sort).Match(std::span(kova::models::DevicesSortPossibleValues)),
                             option::Page(page, size)));
  if (!found) return responses::Fail(500, found.err());
  api::models::ListDevicesResponse answer;
  for (const auto& device : found->first) {
    api::models::DeviceSystemInfo item;
    // The mapping goes through JSON, so fields pair up by their JSON names. One terminal that
    // cannot be mapped fails the whole answer.
    if (auto err = shared::mapper::MapStructThroughJSON(device, item)) return responses::Fail(500, errors::Wrap(err));
    answer.Devices.push_back(std::move(item));
  }
  answer.Page = page;
  answer.Size = size;
  answer.ItemsCount = found->second;
  answer.PagesCount = option::PagesCount(found->second, size);
  auto json = shared::record::ToJson(answer);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

server::RouteTable RegisterDeviceHandlers(std::shared_ptr<DeviceHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices", Bind(handler, &DeviceHandler::List)).Methods({"GET"});
  };
}

}  // namespace kova::api::handlers::http
