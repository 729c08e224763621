#include "pkg/api/handlers/http/version.h"

#include "pkg/api/middleware/handlers.h"

namespace kova::api::handlers::http {
namespace {

class semVerComponent final : public SemVerComponent {
 public:
  explicit semVerComponent(std::string v) : version_(std::move(v)) {}
  std::string Get() const override { return version_; }

 private:
  std::string version_;
};

}  // namespace

SemVerComponentPtr NewSemVerComponent(std::string configured) {
  return std::make_shared<semVerComponent>(std::move(configured));
}

responses::ProducerPtr SemVerHandler::Version(web::ResponseWriter&, web::Request&) {
  auto json = shared::record::ToJson(SemVer{version_->Get()});
  if (!json) return responses::Fail(500, json.err());
  return responses::OK(responses::Json{*json});
}

server::RouteTable RegisterSemVerHandlers(std::shared_ptr<SemVerHandler> handler) {
  return [handler](server::Router& root, server::Router&) {
    root.Handle("/api/version", middleware::App([handler](web::ResponseWriter& w, web::Request& r) {
          return handler->Version(w, r);
        })).Methods({"GET"});
  };
}

}  // namespace kova::api::handlers::http
