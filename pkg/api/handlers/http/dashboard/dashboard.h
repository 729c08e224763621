/*
 * Declares the handler behind the dashboard routes and the function that hands it to the router.
 * The handler keeps shared collaborators and no figures of its own, so each request asks the
 * component anew.
 */
#pragma once
// The dashboard routes: one per figure and one for all of them.
#include <memory>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/dashboard/dashboard.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http::dashboard {

namespace web = server::http;

class DashboardHandler {
 public:
  DashboardHandler(component::dashboard::DashboardComponentPtr board, logger::LoggerPtr logger)
      : board_(std::move(board)), logger_(std::move(logger)) {}
  // As in the other methods, the answer is the returned producer; the writer is left untouched.
  responses::ProducerPtr GetDashboard(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetUsersCount(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetDevicesCount(web::ResponseWriter& w, web::Request& r);
  // Takes query parameters, as do the series and activities; a query that cannot be decoded gives
  // 400.
  responses::ProducerPtr GetTransactionsRate(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetTransactionsSpeed(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetTransactionsSeries(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetTransactionsActivities(web::ResponseWriter& w, web::Request& r);

 private:
  // Source of each figure; the handlers call it without a null check, so it must be set.
  component::dashboard::DashboardComponentPtr board_;
  logger::LoggerPtr logger_;
};

// GET "/dashboard/" and "/dashboard/{users,devices,transactions/...}" on the API subrouter.
server::RouteTable RegisterDashboardHandlers(std::shared_ptr<DashboardHandler> handler);

}  // namespace kova::api::handlers::http::dashboard
