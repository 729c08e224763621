/*
 * Declares two handler classes and the functions that turn them into route tables. A handler is
 * built from shared components, and its methods return a producer for the answer or write to the
 * response themselves. Registration takes shared ownership of the handler, and routes appear only
 * when the returned table is called with the routers.
 */
#pragma once
// The audit-log and transaction-log routes: lists, exports and the face pictures.
#include <memory>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/transaction_logs.h"
#include "pkg/component/validator.h"
#include "pkg/io-engine/engine.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http::logs {

namespace web = server::http;

// Keeps no state between requests beyond the components given at construction.
class AuditLogsHandler {
 public:
  AuditLogsHandler(component::AuditLogsComponentPtr audit, io_engine::EnginePtr engine,
                   component::ValidatorComponentPtr validate, logger::LoggerPtr logger)
      : audit_(std::move(audit)),
        engine_(std::move(engine)),
        validate_(std::move(validate)),
        logger_(std::move(logger)) {}
  responses::ProducerPtr List(web::ResponseWriter& w, web::Request& r);
  // Streams the file into w, unlike List and GetActions, which leave w unused.
  responses::ProducerPtr Export(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetActions(web::ResponseWriter& w, web::Request& r);

 private:
  component::AuditLogsComponentPtr audit_;
  io_engine::EnginePtr engine_;
  // May be null, in which case queries are not validated.
  component::ValidatorComponentPtr validate_;
  logger::LoggerPtr logger_;
};

// Has the same shape as AuditLogsHandler, plus the picture route.
class TransactionLogsHandler {
 public:
  TransactionLogsHandler(component::TransactionLogsComponentPtr logs, io_engine::EnginePtr engine,
                         component::ValidatorComponentPtr validate, logger::LoggerPtr logger)
      : logs_(std::move(logs)),
        engine_(std::move(engine)),
        validate_(std::move(validate)),
        logger_(std::move(logger)) {}
  responses::ProducerPtr List(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr ExportTransactionLogs(web::ResponseWriter& w, web::Request& r);
  // Returns null once the picture has been written to w; failures found earlier come back as
  // producers.
  responses::ProducerPtr GetAuditFaceImage(web::ResponseWriter& w, web::Request& r);

 private:
  component::TransactionLogsComponentPtr logs_;
  io_engine::EnginePtr engine_;
  component::ValidatorComponentPtr validate_;
  // May be null for the picture route, which checks it before logging a failed write.
  logger::LoggerPtr logger_;
};

// GET "/logs", "/logs/export", "/logs/actions" on the API subrouter.
server::RouteTable RegisterAuditLogsHandlers(std::shared_ptr<AuditLogsHandler> handler);
// GET "/transactionLogs", "/transactionLogs/export", "/transactionLogs/{transactionLogID}/auditFaceImg".
server::RouteTable RegisterTransactionLogsHandlers(std::shared_ptr<TransactionLogsHandler> handler);

}  // namespace kova::api::handlers::http::logs
