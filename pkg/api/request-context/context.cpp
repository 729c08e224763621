#include "pkg/api/request-context/context.h"

namespace kova::api::request_context {

void WithLogger(server::http::Request& r, logger::LoggerPtr logger) { r.context.Set(kLogger, std::move(logger)); }

logger::LoggerPtr GetLogger(const server::http::Request& r) {
  const auto* l = detail::Get<logger::LoggerPtr>(r, kLogger);
  logger::LoggerPtr base = l && *l ? *l : logger::Default();
  return base->WithFields({{"middleware", logger::FieldValue(std::string("NewAppHandler"))}});
}

void WithLanguage(server::http::Request& r, std::string language) { r.context.Set(kLanguage, std::move(language)); }

std::string GetLanguage(const server::http::Request& r) {
  const auto* s = detail::Get<std::string>(r, kLanguage);
  return s ? *s : std::string();
}

void WithSessionID(server::http::Request& r, std::string id) { r.context.Set(kSessionID, std::move(id)); }

std::string GetSessionID(const server::http::Request& r) {
  const auto* s = detail::Get<std::string>(r, kSessionID);
  return s ? *s : std::string();
}

context::Context ServiceContext(const server::http::Request& r, const context::Context& parent) {
  context::Context ctx = parent;
  for (const auto& key : {kUser, kSessionID}) {
    if (const std::any* v = r.context.Find(key)) ctx = context::WithValue(ctx, key, *v);
  }
  return ctx;
}

}  // namespace kova::api::request_context
