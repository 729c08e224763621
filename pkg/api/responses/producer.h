#pragma once
// What a REST handler gives back: a status and a payload that the response adapter writes.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "pkg/errors/errors.h"

namespace kova::api::responses {

// A payload already encoded as JSON.
struct Json {
  std::string text;
};
// A payload encoded on demand.
using JsonFn = std::function<errors::Result<std::string>()>;
// Absent, a failure, or a JSON payload.
using Payload = std::variant<std::monostate, errors::error, Json, JsonFn>;

class HTTPResponseProducer {
 public:
  virtual ~HTTPResponseProducer() = default;
  virtual std::string ContentType() const = 0;
  virtual const Payload& GetPayload() const = 0;
  virtual int HTTPCode() const = 0;
  // The encoded payload; empty for an absent payload.
  virtual errors::Result<std::string> MarshalBody() const = 0;
  virtual void SetPayload(Payload payload) = 0;
};
using ProducerPtr = std::shared_ptr<HTTPResponseProducer>;

class JSONResponseProducer final : public HTTPResponseProducer {
 public:
  JSONResponseProducer(int code, Payload body) : ResponseCode(code), Body(std::move(body)) {}

  std::string ContentType() const override { return "application/json"; }
  const Payload& GetPayload() const override { return Body; }
  int HTTPCode() const override { return ResponseCode; }
  errors::Result<std::string> MarshalBody() const override;
  void SetPayload(Payload payload) override { Body = std::move(payload); }

  int ResponseCode;
  Payload Body;
};

// 200 with a JSON payload (or none).
ProducerPtr OK(Payload body = {});
// Any status with a failure as payload.
ProducerPtr Fail(int code, errors::error err);

// The body of every failure a handler reports.
struct ErrorResponse {
  std::string Message;
  std::map<std::string, std::string> Attributes;

  const std::string& Error() const { return Message; }
  // {"message":...,"attributes":{...}}, each left out when empty; <, > and & escaped.
  std::string ToJson() const;
};

}  // namespace kova::api::responses
