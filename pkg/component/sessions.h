#pragma once
// Signed-in browser sessions: one stored record per sign-in, found by its cookie. A record holds
// the cookie's digest (TokenDigest), never the cookie itself.
#include <memory>
#include <optional>
#include <string>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/session.h"

namespace kova::component {

class SessionsComponent {
 public:
  virtual ~SessionsComponent() = default;
  // Stores a new session for the user; gives its cookie (a random UUID), which only the caller
  // ever holds.
  virtual errors::Result<std::string> Create(const context::Context& ctx, const std::string& userID) = 0;
  // Removes the session with this cookie; none is no error.
  virtual errors::error Delete(const context::Context& ctx, const std::string& cookie) = 0;
  // The session of this cookie; its `Cookie` is the stored digest.
  virtual errors::Result<std::optional<models::Session>> Get(const context::Context& ctx,
                                                             const std::string& cookie) = 0;
  // Removes every session of the user but the one with the record id `keep`.
  virtual errors::error DeleteOthers(const context::Context& ctx, const std::string& userID,
                                     const std::string& keep) = 0;
  // Moves the session's creation time to now and stores the whole record (found by its digest).
  virtual errors::Result<models::Session> Update(const context::Context& ctx, models::Session session) = 0;
};
using SessionsComponentPtr = std::shared_ptr<SessionsComponent>;

SessionsComponentPtr NewSessionsComponent(const dal::mgo::PersistentPtr& storage, logger::LoggerPtr logger);

}  // namespace kova::component
