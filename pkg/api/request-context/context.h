#pragma once
// Typed access to the values that the request chain and the gates put into a request.
#include <any>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/context/context.h"
#include "pkg/logger/logger.h"

namespace kova::api::request_context {

using ContextKey = std::string;

inline const ContextKey kDecoder = "decoder";
inline const ContextKey kLogger = "logger";
inline const ContextKey kLanguage = "language";
inline const ContextKey kUser = "user";
inline const ContextKey kSessionID = "sessionID";
inline const ContextKey kDevice = "device";

namespace detail {
template <class T>
const T* Get(const server::http::Request& r, const ContextKey& key) {
  const std::any* v = r.context.Find(key);
  return v ? std::any_cast<T>(v) : nullptr;
}
}  // namespace detail

// The server's request decoder, of whatever type the decoder package gives.
template <class D>
void WithDecoder(server::http::Request& r, std::shared_ptr<const D> decoder) {
  r.context.Set(kDecoder, std::move(decoder));
}
template <class D>
std::shared_ptr<const D> GetDecoder(const server::http::Request& r) {
  const auto* d = detail::Get<std::shared_ptr<const D>>(r, kDecoder);
  return d ? *d : nullptr;
}

void WithLogger(server::http::Request& r, logger::LoggerPtr logger);
// The request's logger (else the process's default one) with "middleware" = "NewAppHandler".
logger::LoggerPtr GetLogger(const server::http::Request& r);

void WithLanguage(server::http::Request& r, std::string language);
// The language of the request's texts, empty for English.
std::string GetLanguage(const server::http::Request& r);

// The signed-in user record, stored as a value.
template <class User>
void WithUser(server::http::Request& r, User user) {
  r.context.Set(kUser, std::move(user));
}
template <class User>
const User* GetUser(const server::http::Request& r) {
  return detail::Get<User>(r, kUser);
}

// The terminal whose API key the request carries, stored as a value.
template <class Device>
void WithDevice(server::http::Request& r, Device device) {
  r.context.Set(kDevice, std::move(device));
}
template <class Device>
const Device* GetDevice(const server::http::Request& r) {
  return detail::Get<Device>(r, kDevice);
}

void WithSessionID(server::http::Request& r, std::string id);
// The session id, empty when the request has none.
std::string GetSessionID(const server::http::Request& r);

// A context for the services a handler calls: `parent` carrying the request's "user" and
// "sessionID" values, when set, under the same keys.
context::Context ServiceContext(const server::http::Request& r, const context::Context& parent = context::Background());

}  // namespace kova::api::request_context
