/*
 * Answers the audit-log and transaction-log requests. List and export handlers decode the query
 * into a model, validate it and call their component; a decoding or validation failure gives 400,
 * and a failed list lookup gives 500. Lists leave through PageAnswer as JSON, while exports stream
 * through SendFile into the response. The face picture is the exception: it is written directly to
 * the response. The two Register functions bind these methods to GET routes.
 */
#include "pkg/api/handlers/http/logs/logs.h"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/handlers/http/download.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/models/logs.h"
#include "pkg/api/request-context/context.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http::logs {
namespace {

namespace rc = request_context;
namespace am = api::models;
namespace option = dal::queries::option;
using http::NowSeconds;
using http::SendFile;

// Uses the decoder carried by the request context and creates a new one only when the context has
// none.
template <class Q>
errors::error DecodeQuery(const web::Request& r, Q& q) {
  auto decoder = r.context.decoder;
  if (!decoder) decoder = decoder::New();
  return decoder->Schema(q, r);
}

// Without a validator, any query passes, because a null error means success.
errors::error Validate(const component::ValidatorComponentPtr& validate, const auto& q) {
  return validate ? validate->Struct(context::Background(), q) : nullptr;
}

// Zero stands for "not given", so an empty query asks for page 1 with 20 records. Other values are
// left as they are.
void DefaultPage(am::PaginationRequest& p) {
  if (p.Page == 0) p.Page = 1;
  if (p.Size == 0) p.Size = 20;
}

// Serialises before choosing the status, so a payload that cannot become JSON gives 500 instead of
// a broken 200.
responses::ProducerPtr JsonOK(const auto& payload) {
  auto json = shared::record::ToJson(payload);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

// The page answer: the records copied through their JSON form, with the paging figures.
template <class Response, class Item, class Records>
responses::ProducerPtr PageAnswer(const Records& records, std::int64_t count, const am::PaginationRequest& p,
                                  std::vector<Item> Response::*items) {
  // The items pointer-to-member selects which vector of the response to fill, which lets both
  // lists share this code despite their differently named fields.
  Response answer;
  auto& out = answer.*items;
  out.reserve(records.size());
  for (const auto& record : records) {
    Item item;
    // One record that cannot be mapped fails the whole page; no partial list is sent.
    if (auto err = shared::mapper::MapStructThroughJSON(record, item)) return responses::Fail(500, err);
    out.push_back(std::move(item));
  }
  answer.Page = p.Page;
  answer.Size = p.Size;
  answer.ItemsCount = count;
  // Both List handlers run DefaultPage beforehand, so a size left at zero has become 20 by the
  // time the page count is computed.
  answer.PagesCount = option::PagesCount(count, p.Size);
  return JsonOK(answer);
}

}  // namespace

responses::ProducerPtr AuditLogsHandler::List(web::ResponseWriter&, web::Request& r) {
  am::ListAuditLogsRequestQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  if (auto err = Validate(validate_, q)) return responses::Fail(400, err);
  DefaultPage(q.Pagination);
  auto found = audit_->Get(rc::ServiceContext(r), q);
  if (!found) return responses::Fail(500, found.err());
  // The component returns a pair: the records first, then the count used for the paging figures.
  return PageAnswer(found->first, found->second, q.Pagination, &am::ListAuditLogsResponse::Logs);
}

responses::ProducerPtr AuditLogsHandler::Export(web::ResponseWriter& w, web::Request& r) {
  am::ExportAuditLogsQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  if (auto err = Validate(validate_, q)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  // With NowSeconds() at 1700000000 and the extension "csv", the name is
  // exported_audit_trail_logs_1700000000.csv.
  std::string name = fmt::format("exported_audit_trail_logs_{}.{}", NowSeconds(), q.ExtensionType);
  // The callback borrows ctx and q from this stack frame, so it must not be kept or called after
  // Export returns.
  return SendFile(
      w, engine_->ContentType(q.ExtensionType), name,
      [&](io_engine::Writer& out) { return audit_->Export(ctx, out, q); }, logger_);
}

// Takes nothing from the request: there is no query to decode and no component call.
responses::ProducerPtr AuditLogsHandler::GetActions(web::ResponseWriter&, web::Request&) {
  return JsonOK(kova::models::AllAuditActions());
}

responses::ProducerPtr TransactionLogsHandler::List(web::ResponseWriter&, web::Request& r) {
  am::ListTransactionLogsRequestQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  // Defaults go in before validation here, so the validator sees page 1 and size 20 rather than
  // zeros.
  DefaultPage(q.Pagination);
  if (auto err = Validate(validate_, q)) return responses::Fail(400, err);
  auto found = logs_->List(rc::ServiceContext(r), q);
  if (!found) return responses::Fail(500, found.err());
  return PageAnswer(found->first, found->second, q.Pagination, &am::ListTransactionLogsResponse::TransactionLogs);
}

responses::ProducerPtr TransactionLogsHandler::ExportTransactionLogs(web::ResponseWriter& w, web::Request& r) {
  am::ExportTransactionLogsQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  if (auto err = Validate(validate_, q)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  std::string name = fmt::format("exported_transactions_{}.{}", NowSeconds(), q.ExtensionType);
  // Unlike the audit export, this passes the extension and the nested List filter separately. The
  // callback again refers to locals, so it must finish before this method returns.
  return SendFile(
      w, engine_->ContentType(q.ExtensionType), name,
      [&](io_engine::Writer& out) { return logs_->Export(ctx, out, q.ExtensionType, q.List); }, logger_);
}

responses::ProducerPtr TransactionLogsHandler::GetAuditFaceImage(web::ResponseWriter& w, web::Request& r) {
  auto picture = logs_->GetAuditFaceImage(r.Var("transactionLogID"));
  if (!picture) return responses::Fail(500, errors::Wrap(picture.err()));
  // A successful lookup with an empty picture is reported as 404, apart from a failed lookup,
  // which gives 500.
  if (picture->empty()) return responses::Fail(404, errors::Cause(errors::cause::TransactionLogNotFound));
  // Decoding comes before the first header is written, so bad base64 can still be answered with
  // 500.
  auto bytes = shared::record::DecodeBase64(*picture);
  if (!bytes) return responses::Fail(500, errors::Wrap(bytes.err()));
  w.Header().Set("Content-Type", "image/jpeg");
  w.WriteHeader(200);
  // The 200 has already been written, so a failed write can only be logged. Returning a null
  // producer afterwards leaves no second answer to send.
  if (auto err = w.Write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    if (logger_) logger_->Errorf("could not send the picture: {}", errors::Text(err));
  }
  return nullptr;
}

server::RouteTable RegisterAuditLogsHandlers(std::shared_ptr<AuditLogsHandler> h) {
  // The table owns the handler, and each route lambda copies the shared_ptr, so the handler lives
  // as long as any route that calls it, even after the table is gone.
  return [h = std::move(h)](server::Router&, server::Router& api) {
    api.Handle("/logs", middleware::App([h](auto& w, auto& r) { return h->List(w, r); })).Methods({"GET"});
    api.Handle("/logs/export", middleware::App([h](auto& w, auto& r) { return h->Export(w, r); })).Methods({"GET"});
    api.Handle("/logs/actions", middleware::App([h](auto& w, auto& r) { return h->GetActions(w, r); }))
        .Methods({"GET"});
  };
}

server::RouteTable RegisterTransactionLogsHandlers(std::shared_ptr<TransactionLogsHandler> h) {
  return [h = std::move(h)](server::Router&, server::Router& api) {
    api.Handle("/transactionLogs", middleware::App([h](auto& w, auto& r) { return h->List(w, r); })).Methods({"GET"});
    api.Handle("/transactionLogs/export",
               middleware::App([h](auto& w, auto& r) { return h->ExportTransactionLogs(w, r); }))
        .Methods({"GET"});
    // The name in braces must match the one GetAuditFaceImage passes to r.Var.
    api.Handle("/transactionLogs/{transactionLogID}/auditFaceImg",
               middleware::App([h](auto& w, auto& r) { return h->GetAuditFaceImage(w, r); }))
        .Methods({"GET"});
  };
}

}  // namespace kova::api::handlers::http::logs
