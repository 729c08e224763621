#pragma once
// The image processor: data URLs from browsers become stored Base64 images of fixed sizes, and
// stored Base64 images become bytes for answers. Pixel work is done by libvips.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/image-engine/normalizer/normalizer.h"
#include "pkg/logger/logger.h"

namespace kova::image_engine {

using normalizer::ErrInvalidImageFormat;
using normalizer::Normalized;
using normalizer::Writer;

enum class Format { JPEG, PNG };

// JPEG output quality.
inline constexpr int kJPEGQuality = 70;
// The most pixels an upload may declare; a small file must not expand into gigabytes.
inline constexpr std::int64_t kMaxPixels = 50'000'000;

// An image handed between operations: an upload still encoded, or a decoded image.
class Image {
 public:
  struct Data;
  explicit Image(std::shared_ptr<Data> data) : data_(std::move(data)) {}
  const std::shared_ptr<Data>& data() const { return data_; }
  int Width() const;
  int Height() const;

 private:
  std::shared_ptr<Data> data_;
};

// An operation on an image with a width and a height in pixels.
using Operation = std::function<errors::Result<Image>(const Image& in, int width, int height)>;

// Scales to exactly width x height with Lanczos resampling (support 3); a 0 keeps the aspect ratio.
errors::Result<Image> Resize(const Image& in, int width, int height);
// Keeps the top-left width x height rectangle, cut to the image's bounds; an empty rectangle fails.
errors::Result<Image> Crop(const Image& in, int width, int height);

class Processor {
 public:
  virtual ~Processor() = default;
  // Decodes `encoded` by content (JPEG, PNG, GIF, BMP, TIFF), applies `op` and encodes the result.
  // An empty input gives an empty output; a decoding or encoding failure is an error.
  virtual errors::Result<std::string> Apply(std::string_view encoded, int width, int height, const Operation& op,
                                            Format format) const = 0;
  // "image/gif" gives PNG; "image/jpg", "image/jpeg" and "image/png" give JPEG.
  virtual errors::Result<Format> CheckImageType(std::string_view media_type) const = 0;
  // Decodes Base64 straight into `out`; an empty text writes nothing.
  virtual errors::error Copy(const Writer& out, std::string_view base64) const = 0;
  virtual errors::Result<std::string> Decode(std::string_view base64) const = 0;
  virtual std::string Encode(std::string_view bytes) const = 0;
  virtual errors::Result<Normalized> Normalize(std::string_view text) const = 0;
  // A data URL resized to width x height, as Base64 without a data-URL prefix.
  virtual errors::Result<std::string> Resize(std::string_view data_url, int width, int height) const = 0;
};
using ProcessorPtr = std::shared_ptr<const Processor>;

ProcessorPtr New(normalizer::NormalizerPtr normalizer, logger::LoggerPtr logger);

}  // namespace kova::image_engine
