#pragma once
// What the REST handlers share: body and query decoding, the service context, route binding and
// the user answer.
#include <memory>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/request-context/context.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/context/context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/models/user.h"
#include "pkg/shared/record/record.h"

namespace kova::api::handlers::http {

// The request's decoder, or the default one.
std::shared_ptr<const decoder::Decoder> DecoderOf(const web::Request& r);

template <class T>
errors::error DecodeBody(web::Request& r, T& dst) {
  return DecoderOf(r)->Struct(r, dst);
}
template <class T>
errors::error DecodeQuery(const web::Request& r, T& dst) {
  return DecoderOf(r)->Schema(dst, r);
}

// 200 with the payload's JSON form; 500 when it cannot be written.
template <class T>
responses::ProducerPtr JsonAnswer(const T& payload) {
  auto json = shared::record::ToJson(payload);
  if (!json) return responses::Fail(500, errors::Wrap(json.err()));
  return responses::OK(responses::Json{*json});
}

// A route handler calling `method` of the handler record.
template <class H>
web::HandlerPtr Bind(std::shared_ptr<H> h, responses::ProducerPtr (H::*method)(web::ResponseWriter&, web::Request&)) {
  return middleware::App([h, method](web::ResponseWriter& w, web::Request& r) { return (h.get()->*method)(w, r); });
}

// 200 with the user as a GetUserResponse, its pictures as links and without credentials.
responses::ProducerPtr UserAnswer(kova::models::User user);

}  // namespace kova::api::handlers::http
