/*
 * Runs image operations on encoded uploads through libvips and hands text work to the normalizer.
 * Apply opens the bytes, wraps them in an Image, calls the operation and saves what it returns. An
 * Image made by Apply also carries the encoded bytes, which lets Resize decode straight to the
 * target size; an Image made by an operation carries pixels only. The Resize method chains
 * Normalize, CheckImageType, Decode, Apply and Encode, and stops at the first error.
 */
#include <cmath>

#include <fmt/format.h>

#include "pkg/image-engine/image.h"
#include "pkg/image-engine/vips.h"

namespace kova::image_engine {
namespace {

// The other side from the image's aspect ratio when one is 0.
void KeepAspect(const Image& in, int& width, int& height) {
  // The 1.0 moves the product into floating point, so it cannot overflow an int. A 400x200 image
  // asked for 100x0 gets height 50. A very flat image would round to 0, so the side is at least 1.
  // Two zeros stay as they are, and Resize refuses them.
  if (width == 0 && height > 0)
    width = std::max(1, static_cast<int>(std::lround(1.0 * height * in.Width() / in.Height())));
  if (height == 0 && width > 0)
    height = std::max(1, static_cast<int>(std::lround(1.0 * width * in.Height() / in.Width())));
}

// Leaves `encoded` unset, so a further Resize of this image works on its pixels.
Image Decoded(VipsImage* image) {
  auto data = std::make_shared<Image::Data>();
  data->image = VipsRef(image);
  return Image(std::move(data));
}

class processor final : public Processor {
 public:
  processor(normalizer::NormalizerPtr normalizer, logger::LoggerPtr logger)
      : normalizer_(std::move(normalizer)), logger_(std::move(logger)) {
    // libvips must be started before its other calls.
    StartVips();
  }

  errors::Result<std::string> Apply(std::string_view encoded, int width, int height, const Operation& op,
                                    Format format) const override {
    if (encoded.empty()) return std::string();
    auto header = OpenUpload(encoded);
    if (!header) return header.err();
    auto data = std::make_shared<Image::Data>();
    data->encoded = encoded;
    data->image = std::move(*header);
    auto out = op(Image(data), width, height);
    if (!out) return out.err();
    // libvips computes pixels on demand, so damaged image data may show up only here. It also
    // reads the encoded buffer without copying it; `data` and the caller's bytes stay alive until
    // this call is done.
    auto bytes = Save(out->data()->image, format);
    if (!bytes) logger_->Errorf("[IMAGE] encoding failed: {}", errors::Text(bytes.err()));
    return bytes;
  }

  // The match is exact, so "image/PNG" is refused. Doubled braces in the format string print
  // single ones.
  errors::Result<Format> CheckImageType(std::string_view media_type) const override {
    if (media_type == "image/gif") return Format::PNG;
    if (media_type == "image/jpg" || media_type == "image/jpeg" || media_type == "image/png") return Format::JPEG;
    return errors::New(fmt::format("usupported format: {{ {} }}", media_type));
  }

  errors::error Copy(const Writer& out, std::string_view base64) const override {
    return normalizer_->DecodeTo(base64, out);
  }
  errors::Result<std::string> Decode(std::string_view base64) const override { return normalizer_->Decode(base64); }
  std::string Encode(std::string_view bytes) const override { return normalizer_->Encode(bytes); }
  errors::Result<Normalized> Normalize(std::string_view text) const override { return normalizer_->Normalize(text); }

  // The declared media type only selects the output format; Apply is not told about it. An empty
  // text passes Normalize with an empty media type and is then refused by CheckImageType.
  errors::Result<std::string> Resize(std::string_view data_url, int width, int height) const override {
    auto normalized = Normalize(data_url);
    if (!normalized) return normalized.err();
    auto format = CheckImageType(normalized->mediaType);
    if (!format) return format.err();
    auto bytes = Decode(normalized->base64);
    if (!bytes) return bytes.err();
    // The qualified name is needed, because a plain Resize here would find the method.
    auto resized = Apply(*bytes, width, height, image_engine::Resize, *format);
    if (!resized) return resized.err();
    return Encode(*resized);
  }

 private:
  normalizer::NormalizerPtr normalizer_;
  logger::LoggerPtr logger_;
};

}  // namespace

int Image::Width() const { return data_->image.get()->Xsize; }
int Image::Height() const { return data_->image.get()->Ysize; }

errors::Result<Image> Resize(const Image& in, int width, int height) {
  KeepAspect(in, width, height);
  if (width <= 0 || height <= 0) return errors::New(fmt::format("image: cannot resize to {}x{}", width, height));
  VipsImage* out = nullptr;
  const auto& data = *in.data();
  if (!data.encoded.empty()) {
    // From an upload, the loader may shrink while decoding; Lanczos 3 makes the exact size.
    void* buf = const_cast<char*>(data.encoded.data());
    // VIPS_SIZE_FORCE gives the exact size even if the proportions change. Without no_rotate an
    // orientation tag could swap the sides that KeepAspect used, and without fail_on a truncated
    // upload could pass as a partly filled picture.
    if (vips_thumbnail_buffer(buf, data.encoded.size(), &out, width, "height", height, "size", VIPS_SIZE_FORCE,
                              "no_rotate", TRUE, "option_string", "fail_on=truncated", nullptr) != 0) {
      return VipsError("resize");
    }
    return Decoded(out);
  }
  // Each axis has its own scale: 1000x1000 to 240x320 gives 0.24 and 0.32.
  double hscale = 1.0 * width / in.Width(), vscale = 1.0 * height / in.Height();
  if (vips_resize(data.image.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0,
                  nullptr) != 0) {
    return VipsError("resize");
  }
  return Decoded(out);
}

errors::Result<Image> Crop(const Image& in, int width, int height) {
  // Negative sizes become 0 and fail below; 240x240 from a 100x100 image is cut to 100x100.
  int w = std::clamp(width, 0, in.Width()), h = std::clamp(height, 0, in.Height());
  if (w == 0 || h == 0) return errors::New(fmt::format("image: empty crop {}x{}", width, height));
  VipsImage* out = nullptr;
  if (vips_extract_area(in.data()->image.get(), &out, 0, 0, w, h, nullptr) != 0) return VipsError("crop");
  return Decoded(out);
}

ProcessorPtr New(normalizer::NormalizerPtr normalizer, logger::LoggerPtr logger) {
  return std::make_shared<processor>(std::move(normalizer), std::move(logger));
}

}  // namespace kova::image_engine
