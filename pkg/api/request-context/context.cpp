/*
 * Gives handlers a logger in each case: the request's own, else the process default, tagged with
 * "middleware".
 */
#include "pkg/api/request-context/context.h"

namespace kova::api::request_context {

logger::LoggerPtr Context::Logger() const {
  const logger::LoggerPtr& base = logger ? logger : logger::Default();
  return base->WithFields({{"middleware", logger::FieldValue(std::string("NewAppHandler"))}});
}

}  // namespace kova::api::request_context
