/*
 * Scales a user's face picture into a full and a small avatar, and copies a stored iris picture to
 * a writer. GetResizedAvatars is a chain in which the first failure ends the work, so a caller
 * gets both avatars or an error. resizeAvatars puts that pair into a user, while GetIrisImage
 * reads the repository on its own.
 */
#include "pkg/component/users_impl.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;
namespace img = image_engine;

constexpr int kAvatarWidth = 240, kAvatarHeight = 320, kSmallSide = 100;

}  // namespace

errors::Result<Avatars> usersComponent::GetResizedAvatars(const std::string& dataURL) {
  auto normalized = images_->Normalize(dataURL);
  if (!normalized) {
    if (normalized.err() == img::ErrInvalidImageFormat) return errors::error(errors::Cause(Code::ImageUploadingFailed));
    return errors::error(errors::Wrap(normalized.err()));
  }
  auto format = images_->CheckImageType(normalized->mediaType);
  if (!format) return errors::error(errors::Wrap(format.err()));
  auto decoded = images_->Decode(normalized->base64);
  if (!decoded) return errors::error(errors::Wrap(decoded.err()));
  auto full = images_->Apply(*decoded, kAvatarWidth, kAvatarHeight, img::Resize, *format);
  if (!full) return errors::error(errors::Wrap(full.err()));
  // The square is cut from the scaled picture, not the decoded one: 240x320 is cropped to 240x240,
  // then resized to 100x100, so the last step keeps the proportions.
  auto square = images_->Apply(*full, kAvatarWidth, kAvatarWidth, img::Crop, *format);
  if (!square) return errors::error(errors::Wrap(square.err()));
  auto small = images_->Apply(*square, kSmallSide, kSmallSide, img::Resize, *format);
  if (!small) return errors::error(errors::Wrap(small.err()));
  return Avatars{images_->Encode(*small), images_->Encode(*full)};
}

errors::error usersComponent::resizeAvatars(models::User& user) {
  // A user without a picture is no error, and FaceSmallImg keeps what it held.
  if (user.FaceImg.empty()) return nullptr;
  auto avatars = GetResizedAvatars(user.FaceImg);
  if (!avatars) return avatars.err();
  user.FaceImg = avatars->original;
  user.FaceSmallImg = avatars->small;
  return nullptr;
}

errors::error usersComponent::GetIrisImage(const context::Context& ctx, const std::string& id,
                                           const std::string& position, const ImageWriter& out) {
  if (!out) return nullptr;
  // Any other position leaves the name empty and is refused before the repository is asked. The
  // name also limits the query to that one field.
  const std::string field = position == "left" ? "lIrisImg" : position == "right" ? "rIrisImg" : "";
  if (field.empty()) return errors::Cause(Code::ImageNotFound);
  auto found = usersRepo_->FindFields(ctx, filter::ByID(id), option::NewFindOptions(option::Returning(field)));
  if (!found) return errors::Wrap(found.err());
  if (!*found) return errors::Cause(Code::UserNotFound);
  auto it = (*found)->find(field);
  if (it == (*found)->end() || it->second.empty()) return errors::Cause(Code::ImageNotFound);
  return errors::Wrap(images_->Copy(out, it->second));
}

}  // namespace kova::component::users
