#pragma once
// The few libvips calls the processor makes, with owned references and errors as values.
#include <string>
#include <string_view>

#include <vips/vips.h>

#include "pkg/errors/errors.h"
#include "pkg/image-engine/image.h"

namespace kova::image_engine {

// An owned reference to a libvips image.
class VipsRef {
 public:
  VipsRef() = default;
  explicit VipsRef(VipsImage* image) : image_(image) {}
  VipsRef(const VipsRef& o) : image_(o.image_) {
    if (image_) g_object_ref(image_);
  }
  VipsRef(VipsRef&& o) noexcept : image_(std::exchange(o.image_, nullptr)) {}
  VipsRef& operator=(VipsRef o) noexcept {
    std::swap(image_, o.image_);
    return *this;
  }
  ~VipsRef() {
    if (image_) g_object_unref(image_);
  }
  VipsImage* get() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  VipsImage* image_ = nullptr;
};

struct Image::Data {
  std::string_view encoded;  // the upload, while it is still undecoded (borrowed for one Apply)
  VipsRef image;             // the decoded image, lazily evaluated
};

// Starts libvips once per process, with its operation cache off.
void StartVips();
// The last libvips error of this call as an error value.
errors::error VipsError(std::string_view what);
// The header of an upload whose content is one of the accepted formats, within kMaxPixels.
errors::Result<VipsRef> OpenUpload(std::string_view encoded);
errors::Result<std::string> Save(const VipsRef& image, Format format);

}  // namespace kova::image_engine
