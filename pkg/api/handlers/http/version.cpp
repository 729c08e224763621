/*
 * Answers with the server's version as a JSON object, read from the version component anew on each
 * request.
 */
#include "pkg/api/handlers/http/version.h"

#include "pkg/api/middleware/handlers.h"

namespace kova::api::handlers::http {
responses::ProducerPtr SemVerHandler::Version(web::ResponseWriter&, web::Request&) {
  auto json = shared::record::ToJson(SemVer{version_->Get()});
  if (!json) return responses::Fail(500, json.err());
  return responses::OK(responses::Json{*json});
}

server::RouteTable RegisterSemVerHandlers(std::shared_ptr<SemVerHandler> handler) {
  return [handler = std::move(handler)](server::Router& root, server::Router&) {
    // The root router takes the full path, "/api" included; the second router is left unused here.
    root.Handle("/api/version",
                middleware::App([handler](web::ResponseWriter& w, web::Request& r) { return handler->Version(w, r); }))
        .Methods({"GET"})
        .Quick();
  };
}

}  // namespace kova::api::handlers::http
