#pragma once
// The request chain in front of both routers: language, decoder, logger, request/response logging.
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/logger/logger.h"

namespace kova::api::server {

struct ChainOptions {
  // The decoder takes only bodies sent as JSON (the browsers' listener, where a page elsewhere
  // could send a form or a text with the session cookie).
  bool typed_json = false;
};

// Wraps `next` so that a request passes the language step first and the logging step last: the
// request's context gets its language, a decoder that skips unknown query keys (one per chain)
// and the logger; the body is read whole unless the route streams it; the request and (unless
// the route is a websocket) the answer are logged at debug level.
http::HandlerPtr WithMiddleware(http::HandlerPtr next, logger::LoggerPtr logger, ChainOptions options = {});

}  // namespace kova::api::server
