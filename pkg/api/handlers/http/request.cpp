/*
 * Picks the decoder for a request and turns a user record into the JSON answer that the user
 * routes share.
 */
#include "pkg/api/handlers/http/request.h"

#include "pkg/api/models/users.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {

std::shared_ptr<const decoder::Decoder> DecoderOf(const web::Request& r) {
  static const auto fallback = std::make_shared<const decoder::Decoder>();
  auto d = r.context.decoder;
  return d ? d : fallback;
}

responses::ProducerPtr UserAnswer(kova::models::User user) {
  // Done before the mapping so that the response carries links; user is a by-value copy, so a
  // caller that passes a copy keeps its images.
  user.ReplaceImagesByLink();
  models::GetUserResponse out;
  if (auto err = shared::mapper::MapStructThroughJSON(user, out)) return responses::Fail(500, err);
  auto json = shared::record::ToJson(out);
  if (!json) return responses::Fail(500, json.err());
  return responses::OK(responses::Json{*json});
}

}  // namespace kova::api::handlers::http
