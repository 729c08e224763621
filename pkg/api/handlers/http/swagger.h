#pragma once
// The API description, read from the working directory at every request, and a check that it
// describes exactly the registered routes.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

inline constexpr const char* kSwaggerPath = "./pkg/api/swagger.yaml";

class SwaggerHandler {
 public:
  explicit SwaggerHandler(logger::LoggerPtr logger, std::string path = kSwaggerPath)
      : logger_(std::move(logger)), path_(std::move(path)) {}
  // Serves the file as "text/yaml" to any origin; 500 when it cannot be read.
  responses::ProducerPtr ServeSwagger(web::ResponseWriter& w, web::Request& r);

 private:
  logger::LoggerPtr logger_;
  std::string path_;
};

web::HandlerPtr SwaggerRoute(std::shared_ptr<SwaggerHandler> handler);

struct RouteKey {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the full path template, e.g. "/api/users/{userID}"
  friend bool operator==(const RouteKey&, const RouteKey&) = default;
  // "GET /api/version", as test failures show it.
  friend void PrintTo(const RouteKey& k, std::ostream* os) { *os << k.method << " " << k.path; }
};

// The operations (method and path) that the "paths" section of an OpenAPI YAML text describes.
std::vector<RouteKey> SwaggerOperations(std::string_view yaml);
// The routes that the description leaves out.
std::vector<RouteKey> MissingFromSwagger(std::string_view yaml, const std::vector<RouteKey>& routes);
// The operations that the description holds but no route serves.
std::vector<RouteKey> UnservedInSwagger(std::string_view yaml, const std::vector<RouteKey>& routes);

}  // namespace kova::api::handlers::http
