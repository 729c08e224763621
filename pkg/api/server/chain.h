#pragma once
// The request chain in front of both routers: language, decoder, logger, request/response logging.
#include <any>
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/logger/logger.h"

namespace kova::api::server {

// Wraps `next` so that a request passes the language step first and the logging step last.
// `decoder` is stored as given under "decoder" (a std::shared_ptr<const D> of the decoder type).
http::HandlerPtr WithMiddleware(http::HandlerPtr next, logger::LoggerPtr logger, std::any decoder);

// The JSON text with every member whose name holds "password", "passphrase" or "token" (in any
// letter case, at any depth) set to "[REDACTED]"; a text that is not JSON gives "N bytes".
std::string RedactBody(const std::string& body);

}  // namespace kova::api::server
