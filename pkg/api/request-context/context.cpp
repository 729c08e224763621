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

}  // namespace kova::api::request_context
