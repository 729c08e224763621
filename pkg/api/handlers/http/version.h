#pragma once
// The server's version at GET "/api/version".
#include <memory>
#include <string>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/version.h"
#include "pkg/logger/logger.h"
#include "pkg/shared/record/record.h"

namespace kova::api::handlers::http {

// The answer of GET "/api/version".
struct SemVer {
  std::string Version;
  static constexpr auto fields = shared::record::Fields(shared::record::F<&SemVer::Version>("version"));
};

class SemVerHandler {
 public:
  SemVerHandler(component::SemVerComponentPtr version, logger::LoggerPtr logger)
      : version_(std::move(version)), logger_(std::move(logger)) {}
  responses::ProducerPtr Version(web::ResponseWriter& w, web::Request& r);

 private:
  component::SemVerComponentPtr version_;
  logger::LoggerPtr logger_;
};

// Registers the public GET "/api/version" on the root router.
server::RouteTable RegisterSemVerHandlers(std::shared_ptr<SemVerHandler> handler);

}  // namespace kova::api::handlers::http
