/*
 * Finds the image media type in a text, strips its data-URL prefixes and codes Base64 both ways.
 * Normalize looks for the media type first and strips prefixes only when one is found. Decode
 * collects the chunks of DecodeTo in one string, so both skip line breaks and fail alike. The
 * class has no fields, so calls do not depend on each other.
 */
#include "pkg/image-engine/normalizer/normalizer.h"

#include <cctype>

#include "pkg/shared/record/record.h"

namespace kova::image_engine::normalizer {

const errors::error ErrInvalidImageFormat = errors::New("can't get format from input");

namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a char above 127
// may be.
bool MediaTypeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '+'; }

// Where a data-URL prefix starting at `at` ("data:" already seen) ends, or npos.
// Both runs are as short as possible and hold no line break.
std::size_t PrefixEnd(std::string_view text, std::size_t at) {
  std::size_t line_end = text.find('\n', at);
  if (line_end == std::string_view::npos) line_end = text.size();
  // The +6 demands at least one character between "data:" and the slash, and the +2 below demands
  // one after it. For "data:image/png;base64," at 0 the slash is at 10, the tail at 14 and the
  // result is 22.
  std::size_t slash = text.find('/', at + 6);
  if (slash == std::string_view::npos || slash >= line_end) return std::string_view::npos;
  constexpr std::string_view kTail = ";base64,";
  std::size_t tail = text.find(kTail, slash + 2);
  if (tail == std::string_view::npos || tail + kTail.size() > line_end) return std::string_view::npos;
  return tail + kTail.size();
}

class normalizer final : public Normalizer {
 public:
  errors::Result<std::string> Decode(std::string_view base64) const override {
    std::string out;
    auto err = DecodeTo(base64, [&out](std::string_view chunk) {
      out.append(chunk);
      return errors::error();
    });
    if (err) return err;
    return out;
  }

  errors::error DecodeTo(std::string_view base64, const Writer& out) const override {
    constexpr std::size_t kChunk = 64 * 1024;  // a multiple of 4
    std::string clean;
    clean.reserve(std::min(base64.size(), kChunk));
    std::size_t i = 0;
    while (i < base64.size()) {
      clean.clear();
      // Line breaks do not count towards the chunk, so every chunk but the last holds whole groups
      // of four characters and decodes on its own: 65536 characters without padding give 49152
      // bytes. A bad character in a later chunk fails after earlier chunks have reached `out`.
      while (i < base64.size() && clean.size() < kChunk) {
        char c = base64[i++];
        if (c != '\r' && c != '\n') clean.push_back(c);
      }
      // Only line breaks were left.
      if (clean.empty()) break;
      auto bytes = shared::record::DecodeBase64(clean);
      if (!bytes) return bytes.err();
      std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto err = out(view)) return err;
    }
    return nullptr;
  }

  std::string Encode(std::string_view bytes) const override {
    return shared::record::EncodeBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  errors::Result<Normalized> Normalize(std::string_view text) const override {
    if (text.empty()) return Normalized{};
    std::string media = FindImageMediaType(text);
    if (media.empty()) return ErrInvalidImageFormat;
    return Normalized{StripDataURLPrefixes(text), std::move(media)};
  }
};

}  // namespace

std::string FindImageMediaType(std::string_view text) {
  constexpr std::string_view kImage = "image/";
  for (std::size_t at = text.find(kImage); at != std::string_view::npos; at = text.find(kImage, at + 1)) {
    std::size_t end = at + kImage.size();
    while (end < text.size() && MediaTypeChar(text[end])) ++end;
    // A bare "image/" without a subtype is passed over and the search goes on.
    if (end > at + kImage.size()) return std::string(text.substr(at, end - at));
  }
  return {};
}

std::string StripDataURLPrefixes(std::string_view text) {
  constexpr std::string_view kData = "data:";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  std::size_t at = text.find(kData);
  while (at != std::string_view::npos) {
    std::size_t end = PrefixEnd(text, at);
    if (end == std::string_view::npos) {
      at = text.find(kData, at + 1);
      continue;
    }
    // Keeps the text between two prefixes. With prefixes of 22 characters at 0 and 26, `from` is
    // 22 here the second time and four characters are copied.
    out.append(text.substr(from, at - from));
    from = end;
    at = text.find(kData, end);
  }
  out.append(text.substr(from));
  return out;
}

NormalizerPtr New() { return std::make_shared<normalizer>(); }

}  // namespace kova::image_engine::normalizer
