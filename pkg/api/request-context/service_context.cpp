/*
 * Copies the parent context and adds the request's user and session id to it, each only when the
 * request has one.
 */
#include "pkg/api/request-context/service_context.h"

#include "pkg/models/user.h"

namespace kova::api::request_context {

context::Context ServiceContext(const server::http::Request& r, const context::Context& parent) {
  context::Context ctx = parent;
  // Without a user the null pointer is not followed, and a `user` already in the parent stays
  // visible.
  if (r.context.user) ctx = context::WithValue(ctx, "user", *r.context.user);
  if (!r.context.session_id.empty()) ctx = context::WithValue(ctx, "sessionID", r.context.session_id);
  return ctx;
}

}  // namespace kova::api::request_context
