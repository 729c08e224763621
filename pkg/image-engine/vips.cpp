/*
 * Turns untrusted image bytes into a lazily evaluated libvips image and encodes such an image as
 * JPEG or PNG. OpenUpload checks the loader and the size from the header, so most pixel decoding
 * waits until Save pulls the data through Prepare's conversions. The encoded bytes must therefore
 * stay alive until Save returns. A libvips failure is turned into an error value by VipsError.
 */
#include "pkg/image-engine/vips.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace kova::image_engine {
namespace {

// Loaders of the accepted formats. ImageMagick serves BMP only, so it is accepted for BMP bytes alone.
constexpr std::array<std::string_view, 6> kLoaders = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                                      "VipsForeignLoadSpng", "VipsForeignLoadNsgif",
                                                      "VipsForeignLoadGif",  "VipsForeignLoadTiff"};
constexpr std::string_view kMagick = "VipsForeignLoadMagick";

// Compares by prefix because libvips names a loader by format and source:
// "VipsForeignLoadPngBuffer" matches "VipsForeignLoadPng".
bool Accepted(std::string_view loader, std::string_view bytes) {
  for (auto prefix : kLoaders) {
    if (loader.starts_with(prefix)) return true;
  }
  return loader.starts_with(kMagick) && bytes.starts_with("BM");
}

// JPEG and PNG writers take 8-bit sRGB; JPEG has no alpha, which is flattened onto black.
errors::Result<VipsRef> Prepare(const VipsRef& in, Format format) {
  VipsRef image = in;
  VipsImage* out = nullptr;
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB &&
      vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_B_W) {
    // Each step only extends the lazy pipeline. The new image holds its own reference to its
    // input, so replacing `image` does not free what is still needed.
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return VipsError("colourspace");
    image = VipsRef(out);
  }
  if (format == Format::JPEG && vips_image_hasalpha(image.get())) {
    if (vips_flatten(image.get(), &out, nullptr) != 0) return VipsError("flatten");
    image = VipsRef(out);
  }
  // Comes last, so that it sees the sample format left by the colour conversion and the
  // flattening.
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) return VipsError("cast");
    image = VipsRef(out);
  }
  return image;
}

}  // namespace

void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    VIPS_INIT("kova");
    vips_cache_set_max(0);  // images come from buffers that are freed after each call
    // Decoder warnings would go to standard error; failures come back as values instead.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

errors::error VipsError(std::string_view what) {
  // The copy also empties the libvips error buffer, so this text does not reappear in a later
  // error.
  char* text = vips_error_buffer_copy();
  std::string detail = text ? text : "";
  g_free(text);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  return errors::New(fmt::format("image {}: {}", what, detail.empty() ? "failed" : detail));
}

errors::Result<VipsRef> OpenUpload(std::string_view encoded) {
  const char* loader = vips_foreign_find_load_buffer(encoded.data(), encoded.size());
  // The null test must come first, since Accepted builds a string view from the name.
  if (!loader || !Accepted(loader, encoded)) {
    vips_error_clear();
    return errors::New("image: unknown format");
  }
  // Sequential access reads the pixels once, from top to bottom. Damage in the pixel data may show
  // up only in Save, as an "encode" error.
  VipsImage* image = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (!image) return VipsError("decode");
  VipsRef ref(image);
  // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int holds.
  if (static_cast<std::int64_t>(image->Xsize) * image->Ysize > kMaxPixels) {
    return errors::New(fmt::format("image: {}x{} pixels is too large", image->Xsize, image->Ysize));
  }
  return ref;
}

errors::Result<std::string> Save(const VipsRef& in, Format format) {
  auto image = Prepare(in, format);
  if (!image) return image.err();
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = format == Format::JPEG
               ? vips_jpegsave_buffer(image->get(), &buf, &len, "Q", kJPEGQuality, "strip", TRUE, nullptr)
               : vips_pngsave_buffer(image->get(), &buf, &len, "strip", TRUE, nullptr);
  if (rc != 0) return VipsError("encode");
  // The encoder's buffer belongs to GLib, so it is copied out and released with g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace kova::image_engine
