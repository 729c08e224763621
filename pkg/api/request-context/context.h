#pragma once
// What the request chain and the gates learn about a request, for the handlers to read.
#include <memory>
#include <string>

#include "pkg/logger/logger.h"

namespace kova::api::decoder {
class Decoder;
}
namespace kova::models {
struct User;
struct Device;
}  // namespace kova::models

namespace kova::api::request_context {

struct Context {
  // The "X-Language" header, empty for English; the language of error texts.
  std::string language;
  // The server's decoder, shared by all its requests.
  std::shared_ptr<const decoder::Decoder> decoder;
  // The server's logger with the request's "method" field; Logger() is the way to read it.
  logger::LoggerPtr logger;
  // The signed-in user, set by the session gate; null without one.
  std::shared_ptr<const kova::models::User> user;
  // The session's id, set with the user; empty without one.
  std::string session_id;
  // The terminal whose API key the request carried, set by the key gate; null without one.
  std::shared_ptr<const kova::models::Device> device;

  // The request's logger (else the process's default one) with "middleware" = "NewAppHandler".
  logger::LoggerPtr Logger() const;
};

}  // namespace kova::api::request_context
