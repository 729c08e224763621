/*
 * Turns dashboard requests into calls on the dashboard component and its results into JSON
 * answers. Each handler builds a service context from the request, reads query parameters where
 * the figure takes them, and passes the component's result to Answer, which settles the status. An
 * unreadable query ends in 400 before the component is called; a failed component call or encoding
 * ends in 500. The registration binds the methods to their paths through one table.
 */
#include "pkg/api/handlers/http/dashboard/dashboard.h"

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/request-context/context.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http::dashboard {
namespace {

namespace rc = request_context;
namespace am = api::models;

// The common end of each handler here: a component error and a value that cannot be written as
// JSON both become 500.
template <class T>
responses::ProducerPtr Answer(const errors::Result<T>& result) {
  if (!result) return responses::Fail(500, result.err());
  auto json = shared::record::ToJson(*result);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

// Uses the decoder held by the request's context and makes a fresh one only when there is none, so
// a handler also works on a request that was given no decoder.
template <class Q>
errors::error DecodeQuery(const web::Request& r, Q& q) {
  auto decoder = r.context.decoder;
  if (!decoder) decoder = decoder::New();
  return decoder->Schema(q, r);
}

// Wraps a bare number in a response type with a Count field, so that the client gets an object; an
// error passes through unchanged for Answer to report.
template <class T>
errors::Result<T> Count(const errors::Result<std::int64_t>& n) {
  if (!n) return n.err();
  T out;
  out.Count = *n;
  return out;
}

}  // namespace

responses::ProducerPtr DashboardHandler::GetDashboard(web::ResponseWriter&, web::Request& r) {
  return Answer(board_->Dashboard(rc::ServiceContext(r)));
}

responses::ProducerPtr DashboardHandler::GetUsersCount(web::ResponseWriter&, web::Request& r) {
  return Answer(Count<am::DashboardUsersResponse>(board_->UsersCount(rc::ServiceContext(r))));
}

responses::ProducerPtr DashboardHandler::GetDevicesCount(web::ResponseWriter&, web::Request& r) {
  return Answer(Count<am::DashboardDevicesResponse>(board_->DevicesCount(rc::ServiceContext(r))));
}

responses::ProducerPtr DashboardHandler::GetTransactionsRate(web::ResponseWriter&, web::Request& r) {
  am::DashboardRateQuery q;
  // The query must be decoded before the component call, as q carries the parameters the component
  // works with.
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  return Answer(board_->TransactionsRate(rc::ServiceContext(r), q));
}

responses::ProducerPtr DashboardHandler::GetTransactionsSpeed(web::ResponseWriter&, web::Request& r) {
  return Answer(board_->TransactionsSpeed(rc::ServiceContext(r)));
}

responses::ProducerPtr DashboardHandler::GetTransactionsSeries(web::ResponseWriter&, web::Request& r) {
  am::DashboardSeriesQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  return Answer(board_->TransactionsSeries(rc::ServiceContext(r), q));
}

responses::ProducerPtr DashboardHandler::GetTransactionsActivities(web::ResponseWriter&, web::Request& r) {
  am::DashboardActivityQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  return Answer(board_->TransactionsActivities(rc::ServiceContext(r), q));
}

server::RouteTable RegisterDashboardHandlers(std::shared_ptr<DashboardHandler> h) {
  using Method = responses::ProducerPtr (DashboardHandler::*)(web::ResponseWriter&, web::Request&);
  const std::pair<const char*, Method> routes[] = {
      {"/dashboard/", &DashboardHandler::GetDashboard},
      {"/dashboard/users", &DashboardHandler::GetUsersCount},
      {"/dashboard/devices", &DashboardHandler::GetDevicesCount},
      {"/dashboard/transactions/rate", &DashboardHandler::GetTransactionsRate},
      {"/dashboard/transactions/speed", &DashboardHandler::GetTransactionsSpeed},
      {"/dashboard/transactions/series", &DashboardHandler::GetTransactionsSeries},
      {"/dashboard/transactions/activities", &DashboardHandler::GetTransactionsActivities},
  };
  // The array above ends with this call while the returned function runs later, so the table is
  // copied into a vector that the function owns.
  std::vector<std::pair<std::string, Method>> table(std::begin(routes), std::end(routes));
  return [h = std::move(h), table = std::move(table)](server::Router&, server::Router& api) {
    // Each route's closure takes its own copy of the shared handler and of the method pointer,
    // which keeps the handler alive as long as the route and leaves nothing pointing into the
    // table.
    for (const auto& [path, method] : table) {
      api.Handle(path,
                 middleware::App([h, m = method](web::ResponseWriter& w, web::Request& r) { return ((*h).*m)(w, r); }))
          .Methods({"GET"});
    }
  };
}

}  // namespace kova::api::handlers::http::dashboard
