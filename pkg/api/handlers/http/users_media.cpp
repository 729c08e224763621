/*
 * Changes the signed-in user's password, serves and replaces face images, and streams iris images.
 * ChangePassword and SetAvatar each hand the work to a private method that returns the answer,
 * then write an audit entry from that answer, so refused requests are audited too. GetAvatar and
 * GetIris write to the response themselves and return nullptr afterwards: a failure becomes an
 * error answer before writing starts and is only logged later. Face images are kept as base64 text
 * in the user and decoded on the way out.
 */
#include <map>

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/handlers/http/users.h"
#include "pkg/api/models/users.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/update/update.h"
#include "security/codec.h"
#include "security/primitives.h"

namespace kova::api::handlers::http {
namespace {

using errors::cause::Code;

// The media type the image bytes are in.
std::string MediaType(std::string_view bytes) {
  // Only leading bytes are compared, so input that is empty or shorter than a signature falls
  // through to the generic type.
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("BM")) return "image/bmp";
  return "application/octet-stream";
}

errors::Result<std::string> DecodeImage(std::string_view base64) {
  auto bytes = security::Base64Decode(base64);
  if (!bytes) return errors::error(errors::Wrap(bytes.err()));
  return security::ToString(*bytes);
}

// Writes the bytes with their own media type; nothing at all for none.
errors::error WriteImage(web::ResponseWriter& w, const std::string& bytes) {
  if (!bytes.empty()) w.Header().Set("Content-Type", MediaType(bytes));
  w.WriteHeader(200);
  return bytes.empty() ? nullptr : w.Write(bytes);
}

// Sends the named images as one multipart body. The map sorts by name, so "original" precedes
// "small" whatever order the caller lists them in, and an empty image still gets its part with an
// empty body.
errors::error WriteBoth(web::ResponseWriter& w, const std::map<std::string, std::string>& parts) {
  auto random = security::RandomBytes(16);
  if (!random) return random.err();
  // 16 random bytes give a boundary of 32 hex digits. The image bytes go in unescaped, so the
  // boundary must be text that will not turn up inside them, or a reader would end the part early.
  const std::string boundary = security::HexEncode(*random);
  std::string body;
  for (const auto& [name, bytes] : parts) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(name);
    body.append("\"\r\n\r\n").append(bytes).append("\r\n");
  }
  body += "--" + boundary + "--\r\n";
  w.Header().Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  w.WriteHeader(200);
  return w.Write(body);
}

// "Old Face Image" or "No Old Face Image" in place of the avatars, for the audit trail.
void ReplaceImageInLog(kova::models::User& u, std::string_view tag) {
  // Both images are overwritten in place, so this may run only after they have been stored and
  // pushed.
  for (std::string* img : {&u.FaceImg, &u.FaceSmallImg}) {
    *img = (img->empty() ? "No " : "") + std::string(tag) + " Face Image";
  }
}

}  // namespace

responses::ProducerPtr UserHandler::ChangePassword(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  auto answer = changePassword(r, ctx);
  const auto* user = r.context.user.get();
  audit(ctx, component::Resource(user), nullptr, nullptr, component::kChangePassword, answer);
  return answer;
}

responses::ProducerPtr UserHandler::changePassword(web::Request& r, const context::Context& ctx) {
  const auto* user = r.context.user.get();
  if (!user) return responses::Fail(500, errors::Cause(Code::UserNotFound));
  // This copy of the hash is what the current password is checked against and what the update
  // below looks for, so both steps speak of the same credential.
  const std::string stored = user->GetPassword();
  models::ChangePasswordInput in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  if (!auth_->IsPasswordMatched(in.CurrentPassword, stored)) {
    return responses::Fail(403, errors::Cause(Code::PasswordInvalid));
  }
  auto hash = auth_->HashPassword(in.NewPassword);
  if (!hash) return responses::Fail(500, hash.err());
  // Reusing the current password is refused with the same code as a wrong current password.
  if (auth_->IsPasswordMatched(in.NewPassword, stored))
    return responses::Fail(403, errors::Cause(Code::PasswordInvalid));
  // Matching on the old hash makes this a compare-and-set, and it also picks the array element
  // that the "$" in the update refers to. If two requests both read H0 and the first stores H1,
  // the second no longer matches H0 and changes nothing; its own hash is then not found below and
  // it answers 403.
  auto which = filter::NewFilters(filter::WhereID().Equal(user->ID), filter::Where("authData.value").Equal(stored));
  auto change = update::NewUpdate(update::Field("authData.$.value").Set(*hash),
                                  update::Field("isPasswordChangeRequired").Set(false));
  if (auto err = users_->Update(ctx, which, change)) return responses::Fail(500, err);
  // A credential changed meanwhile leaves nothing updated: nothing is pushed.
  auto now = users_->GetOne(
      ctx, filter::NewFilters(filter::WhereID().Equal(user->ID), filter::Where("authData.value").Equal(*hash)));
  // A failed lookup is a 500, while a lookup that finds nobody means the update did not take
  // effect.
  if (!now) return responses::Fail(500, now.err());
  if (!*now) return responses::Fail(403, errors::Cause(Code::PasswordInvalid));
  // Whoever signed in with the old password is signed out; this browser stays signed in.
  if (auto err = sessions_->DeleteOthers(ctx, user->ID, r.context.session_id)) return responses::Fail(500, err);
  // The new hash is already stored here, so a 500 from this point does not mean that the old
  // password still applies. The user just read back is pushed, because the one in the request
  // context was loaded before the change.
  if (auto err = users_->UserUpdateSendAll(ctx, **now, std::nullopt)) {
    logger_->Errorf("UserUpdateSendAll: {}", errors::Text(err));
    return responses::Fail(500, err);
  }
  return responses::OK();
}

responses::ProducerPtr UserHandler::GetAvatar(web::ResponseWriter& w, web::Request& r) {
  auto user = users_->GetOne(rc::ServiceContext(r), filter::ByID(r.Var("userID")));
  if (!user) return responses::Fail(500, user.err());
  if (!*user) return responses::Fail(404, errors::Cause(Code::UserNotFound));
  const std::string size = r.Var("size");
  // Both images are decoded before the size is looked at and before a header is written, so one
  // that cannot be decoded gives a 500 even when the other was asked for.
  auto small = DecodeImage((*user)->FaceSmallImg);
  auto original = DecodeImage((*user)->FaceImg);
  if (!small) return responses::Fail(500, small.err());
  if (!original) return responses::Fail(500, original.err());
  errors::error err;
  if (size == "small") {
    err = WriteImage(w, *small);
  } else if (size == "original") {
    err = WriteImage(w, *original);
  } else if (small->empty() && original->empty()) {
    // With neither image the answer is an empty 200, not a multipart body of two empty parts.
    w.WriteHeader(200);
  } else {
    // A size other than "small" or "original" ends up here, also when just one of the images
    // exists.
    err = WriteBoth(w, {{"small", *small}, {"original", *original}});
  }
  if (err) logger_->Errorf("[GetAvatar] writing the avatar failed: {}", errors::Text(err));
  return nullptr;
}

responses::ProducerPtr UserHandler::SetAvatar(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  kova::models::User old;
  kova::models::User updated;
  auto answer = setAvatar(r, ctx, old, updated);
  ReplaceImageInLog(old, "Old");
  ReplaceImageInLog(updated, "New");
  // An empty old ID means setAvatar stopped before it loaded the user, so the entry gets no old
  // value.
  audit(ctx, component::Resource(&updated), old.ID.empty() ? component::AuditValue() : component::AuditValue(old),
        updated, component::kModifyUser, answer);
  return answer;
}

// Fills old and updated as it goes, so after a refusal they hold what was known by then. If
// resizing fails, for example, updated has its images cleared already and the audit entry reads
// "No New Face Image".
responses::ProducerPtr UserHandler::setAvatar(web::Request& r, const context::Context& ctx, kova::models::User& old,
                                              kova::models::User& updated) {
  models::SetAvatarUserRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  auto user = users_->GetOne(ctx, filter::ByID(r.Var("userID")));
  if (!user) return responses::Fail(500, user.err());
  if (!*user) return responses::Fail(400, errors::Cause(Code::UserNotFound));
  old = **user;
  updated = old.Copy();
  // Clearing first makes a request without an image a removal: both fields are then stored as
  // empty strings.
  updated.FaceImg.clear();
  updated.FaceSmallImg.clear();
  if (!in.FaceImg.empty()) {
    auto avatars = users_->GetResizedAvatars(in.FaceImg);
    if (!avatars) return responses::Fail(500, avatars.err());
    updated.FaceSmallImg = avatars->small;
    updated.FaceImg = avatars->original;
  }
  auto change = update::NewUpdate(update::Field("faceSmallImg").Set(updated.FaceSmallImg),
                                  update::Field("faceImg").Set(updated.FaceImg));
  if (auto err = users_->Update(ctx, filter::ByID(updated.ID), change)) return responses::Fail(500, err);
  if (auto err = users_->UserUpdateSendAll(ctx, updated, std::nullopt)) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr UserHandler::GetIris(web::ResponseWriter& w, web::Request& r) {
  const std::string position = r.Var("position");
  if (position != "left" && position != "right") return responses::Fail(404, errors::Cause(Code::ImageNotFound));
  // Shared with the writer below and read again after the call, to tell whether the status line
  // has already gone out.
  bool started = false;
  auto write = [&](std::string_view chunk) -> errors::error {
    if (!started) {
      // The type is judged from the first chunk alone, so that chunk has to hold the whole
      // signature, which is eight bytes for PNG.
      w.Header().Set("Content-Type", MediaType(chunk));
      w.WriteHeader(200);
      started = true;
    }
    return w.Write(chunk);
  };
  auto err = users_->GetIrisImage(rc::ServiceContext(r), r.Var("userID"), position, write);
  if (!err) return nullptr;
  // Once a chunk was handed over, the 200 is set and an error answer can no longer replace it.
  // This includes a first write that failed, as the flag is set before writing.
  if (started) {
    logger_->Errorf("[GetIris] writing the image failed: {}", errors::Text(err));
    return nullptr;
  }
  if (errors::IsCause(err, {Code::ImageNotFound})) return responses::Fail(404, err);
  if (errors::IsCause(err, {Code::UserNotFound})) return responses::Fail(400, err);
  return responses::Fail(500, err);
}

}  // namespace kova::api::handlers::http
