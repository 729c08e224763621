#pragma once
// Serving a file's bytes: content type, length, last-modified time, conditional and range requests.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/server/http/http.h"

namespace kova::api::handlers::http {

// The content type of a file by its extension; without a known one, plain text for UTF-8 text
// and "application/octet-stream" otherwise.
std::string ContentTypeOf(std::string_view path, std::string_view data);

// Answers GET and HEAD with `data`: 200, 206 for one satisfiable byte range (416 when none is),
// 304 when the copy the client holds is as new as `modified`. "Content-Type" is set when the
// caller has set none.
void ServeContent(web::ResponseWriter& w, const web::Request& r, std::string_view path, std::string_view data,
                  std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace kova::api::handlers::http
