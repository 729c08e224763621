#pragma once
// The context that handlers hand to the services they call.
#include "pkg/api/server/http/http.h"
#include "pkg/context/context.h"

namespace kova::api::request_context {

// `parent` carrying the request's signed-in user (a models::User value under "user") and its
// session id ("sessionID"), when set; the audit trail names the acting user from it.
context::Context ServiceContext(const server::http::Request& r, const context::Context& parent = context::Background());

}  // namespace kova::api::request_context
