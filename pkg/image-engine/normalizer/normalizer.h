#pragma once
// The text side of image handling: data-URL parsing and Base64 coding.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::image_engine::normalizer {

// Receives decoded bytes chunk by chunk; a failure stops the copy.
using Writer = std::function<errors::error(std::string_view chunk)>;

// The Base64 image text of a data URL and its image media type.
struct Normalized {
  std::string base64;
  std::string mediaType;
};

// Returned by Normalize for a text that names no image media type; compare with ==.
extern const errors::error ErrInvalidImageFormat;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Standard Base64 decoding; carriage returns and line feeds are skipped.
  virtual errors::Result<std::string> Decode(std::string_view base64) const = 0;
  // Decodes Base64 straight into `out` in chunks; an empty text writes nothing.
  virtual errors::error DecodeTo(std::string_view base64, const Writer& out) const = 0;
  // Standard padded Base64 of the bytes.
  virtual std::string Encode(std::string_view bytes) const = 0;
  // The media type (first "image/..." anywhere) and the text with every data-URL prefix removed.
  virtual errors::Result<Normalized> Normalize(std::string_view text) const = 0;
};
using NormalizerPtr = std::shared_ptr<const Normalizer>;

NormalizerPtr New();

// The first image media type in the text, empty when there is none.
std::string FindImageMediaType(std::string_view text);
// The text with every "data:<type>/<subtype>;base64," prefix removed.
std::string StripDataURLPrefixes(std::string_view text);

}  // namespace kova::image_engine::normalizer
