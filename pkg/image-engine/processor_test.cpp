/*
 * Runs the processor with real libvips on pictures generated in memory, so no image files are
 * needed. Picture makes an encoded upload, Make builds a processor with the real normalizer and a
 * recording logger, and SizeOf reopens a result to read its size. The tests cover the chain of
 * resizing and cropping, uploads that must be refused, and the output format chosen for data URLs.
 */
#include <gtest/gtest.h>

#include "pkg/image-engine/image.h"
#include "pkg/image-engine/vips.h"
#include "pkg/logger/testing.h"

namespace kova::image_engine {
namespace {

// A test picture: a gradient, so that resampling and encoding have something to work on.
std::string Picture(int width, int height, const char* suffix, bool alpha = false) {
  // Runs for every picture, so StartVips has to bear repeated calls.
  StartVips();
  VipsImage *xyz = nullptr, *bands = nullptr, *out = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, width, height, nullptr), 0);
  VipsRef base(xyz);
  VipsImage* parts[2] = {nullptr, nullptr};
  EXPECT_EQ(vips_extract_band(base.get(), &parts[0], 0, nullptr), 0);
  EXPECT_EQ(vips_extract_band(base.get(), &parts[1], 1, nullptr), 0);
  // Band 0 of vips_xyz is the x position and band 1 the y position. Red and blue therefore grow to
  // the right and green grows downwards; the optional alpha band repeats y.
  VipsImage* rgb[4] = {parts[0], parts[1], parts[0], parts[1]};
  EXPECT_EQ(vips_bandjoin(rgb, &bands, alpha ? 4 : 3, nullptr), 0);
  VipsRef joined(bands);
  // The cast clips at 255, so the gradient is flat beyond that position.
  EXPECT_EQ(vips_cast_uchar(joined.get(), &out, nullptr), 0);
  VipsRef pixels(out);
  // The joined image holds its own references to the bands, so these can be dropped before any
  // pixel is computed.
  g_object_unref(parts[0]);
  g_object_unref(parts[1]);
  // Marks the bands as colours for the savers; vips_xyz yields plain numbers.
  vips_image_set_int(pixels.get(), "interpretation", VIPS_INTERPRETATION_sRGB);
  void* buf = nullptr;
  std::size_t len = 0;
  // libvips has no BMP saver of its own, so this format goes through ImageMagick.
  int rc = std::string_view(suffix) == ".bmp"
               ? vips_magicksave_buffer(pixels.get(), &buf, &len, "format", "bmp", nullptr)
               : vips_image_write_to_buffer(pixels.get(), suffix, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0) << suffix << ": " << vips_error_buffer();
  // The buffer belongs to GLib, so it is copied before g_free.
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

struct Size {
  int width, height;
};

Size SizeOf(std::string_view encoded) {
  auto image = OpenUpload(encoded);
  // The streamed text is evaluated only when the check fails, so err() is not called on a good
  // result. The test goes on after a failure, hence the return of 0x0 below.
  EXPECT_TRUE(image) << errors::Text(image.err());
  if (!image) return {0, 0};
  return {image->get()->Xsize, image->get()->Ysize};
}

ProcessorPtr Make(const std::shared_ptr<logger::RecordingLogger>& log = std::make_shared<logger::RecordingLogger>()) {
  return New(normalizer::New(), log);
}

// Follows one upload through three stored sizes: 240x320, its top 240x240 square, and 100x100.
// Each step starts from the encoded output of the one before. The cases include enlarging from 1x1
// and an upload that already has the target size.
TEST(ProcessorTest, AvatarSizesFromEveryFormat) {
  struct Case {
    const char* suffix;
    int width, height;
  } cases[] = {{".jpg", 1000, 1000}, {".png", 300, 800}, {".gif", 640, 480},   {".tif", 50, 40},
               {".bmp", 800, 300},   {".png", 1, 1},     {".jpg", 4000, 3000}, {".png", 240, 320}};
  auto p = Make();
  for (const auto& c : cases) {
    std::string upload = Picture(c.width, c.height, c.suffix);
    auto original = p->Apply(upload, 240, 320, Resize, Format::JPEG);
    ASSERT_TRUE(original) << c.suffix << ": " << errors::Text(original.err());
    Size o = SizeOf(*original);
    EXPECT_EQ(o.width, 240) << c.suffix;
    EXPECT_EQ(o.height, 320) << c.suffix;
    EXPECT_TRUE(original->starts_with("\xff\xd8")) << "JPEG";

    auto top = p->Apply(*original, 240, 240, Crop, Format::JPEG);
    ASSERT_TRUE(top);
    auto small = p->Apply(*top, 100, 100, Resize, Format::JPEG);
    ASSERT_TRUE(small);
    Size s = SizeOf(*small);
    EXPECT_EQ(s.width, 100);
    EXPECT_EQ(s.height, 100);
  }
}

TEST(ProcessorTest, CropKeepsTheTopLeftWithinBounds) {
  auto p = Make();
  // Each side is cut on its own: 50x500 from a 300x200 picture gives 50x200.
  struct Case {
    int width, height, crop_w, crop_h, want_w, want_h;
  } cases[] = {{240, 320, 240, 240, 240, 240}, {100, 100, 240, 240, 100, 100}, {300, 200, 50, 500, 50, 200}};
  for (const auto& c : cases) {
    auto out = p->Apply(Picture(c.width, c.height, ".png"), c.crop_w, c.crop_h, Crop, Format::PNG);
    ASSERT_TRUE(out);
    Size s = SizeOf(*out);
    EXPECT_EQ(s.width, c.want_w);
    EXPECT_EQ(s.height, c.want_h);
    EXPECT_TRUE(out->starts_with("\x89PNG"));
  }
  // A width of -5 is clamped to 0, which makes the rectangle empty.
  EXPECT_FALSE(p->Apply(Picture(10, 10, ".png"), -5, 10, Crop, Format::PNG));
}

TEST(ProcessorTest, ZeroKeepsTheAspectRatio) {
  // The height comes from 100 * 200 / 400.
  auto out = Make()->Apply(Picture(400, 200, ".png"), 100, 0, Resize, Format::PNG);
  ASSERT_TRUE(out);
  Size s = SizeOf(*out);
  EXPECT_EQ(s.width, 100);
  EXPECT_EQ(s.height, 50);
}

TEST(ProcessorTest, BadUploadsAreErrors) {
  auto p = Make();
  std::string jpeg = Picture(800, 600, ".jpg");
  std::string png = Picture(800, 600, ".png");
  std::string large = Picture(4000, 3000, ".jpg");
  // The cut files still have a readable start, so they fail because of missing pixel data. The SVG
  // is a valid picture of a kind that must not be accepted.
  std::string inputs[] = {
      jpeg.substr(0, jpeg.size() / 2),  // truncated
      large.substr(0, large.size() * 3 / 4),
      png.substr(0, png.size() / 2),
      "plain text, not an image",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>",
  };
  for (const auto& in : inputs) EXPECT_FALSE(p->Apply(in, 240, 320, Resize, Format::JPEG)) << in.substr(0, 20);
  // A crop reads only the rows it keeps, so only what is no image at all fails it.
  EXPECT_FALSE(p->Apply(inputs[3], 240, 240, Crop, Format::JPEG));
  EXPECT_FALSE(p->Apply(inputs[4], 240, 240, Crop, Format::JPEG));
  // Empty input is no error for Apply, unlike for the Resize method.
  auto empty = p->Apply("", 240, 320, Resize, Format::JPEG);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ProcessorTest, DeclaredSizeBeyondTheLimitIsRefused) {
  // A 10000 x 10000 PNG of one colour is small on disk and 300 MB decoded.
  StartVips();
  VipsImage* black = nullptr;
  // 100 million pixels are twice kMaxPixels.
  ASSERT_EQ(vips_black(&black, 10000, 10000, "bands", 3, nullptr), 0);
  VipsRef ref(black);
  void* buf = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(vips_pngsave_buffer(ref.get(), &buf, &len, nullptr), 0);
  std::string bomb(static_cast<const char*>(buf), len);
  g_free(buf);
  EXPECT_LT(bomb.size(), 1u << 20);
  auto out = Make()->Apply(bomb, 240, 320, Resize, Format::JPEG);
  ASSERT_FALSE(out);
  // The message is checked so that a failure for some other reason does not pass the test.
  EXPECT_NE(errors::Text(out.err()).find("too large"), std::string::npos);
}

TEST(ProcessorTest, ResizeOfDataURLs) {
  auto p = Make();
  auto n = normalizer::New();
  // The picture has an alpha band, which JPEG cannot hold, so saving has to cope with it.
  auto png = p->Resize("data:image/png;base64," + n->Encode(Picture(1000, 1000, ".png", true)), 240, 320);
  ASSERT_TRUE(png) << errors::Text(png.err());
  auto png_bytes = n->Decode(*png);
  ASSERT_TRUE(png_bytes);
  EXPECT_TRUE(png_bytes->starts_with("\xff\xd8")) << "PNG uploads are stored as JPEG";

  auto gif = p->Resize("data:image/gif;base64," + n->Encode(Picture(64, 64, ".gif")), 360, 360);
  ASSERT_TRUE(gif);
  auto gif_bytes = n->Decode(*gif);
  ASSERT_TRUE(gif_bytes);
  EXPECT_TRUE(gif_bytes->starts_with("\x89PNG")) << "GIF uploads are stored as PNG";
  Size s = SizeOf(*gif_bytes);
  EXPECT_EQ(s.width, 360);

  // The media type is refused before the Base64 is decoded, so the payload does not matter here.
  auto webp = p->Resize("data:image/webp;base64,AAAA", 10, 10);
  ASSERT_FALSE(webp);
  EXPECT_EQ(errors::Text(webp.err()), "usupported format: { image/webp }");
  // Normalize accepts the empty text and the format check refuses it, so the message shows nothing
  // between the two spaces.
  auto empty = p->Resize("", 10, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(errors::Text(empty.err()), "usupported format: {  }");
  // Text without a media type already fails in Normalize, and its error is passed on unchanged.
  EXPECT_EQ(p->Resize("AAAA", 10, 10).err(), ErrInvalidImageFormat);
}

TEST(ProcessorTest, CheckImageType) {
  auto p = Make();
  EXPECT_EQ(*p->CheckImageType("image/gif"), Format::PNG);
  for (auto t : {"image/jpg", "image/jpeg", "image/png"}) EXPECT_EQ(*p->CheckImageType(t), Format::JPEG);
  // The comparison is case-sensitive. BMP is refused as a declared type although Apply accepts BMP
  // bytes.
  for (auto t : {"image/PNG", "image/bmp", ""}) EXPECT_FALSE(p->CheckImageType(t)) << t;
}

}  // namespace
}  // namespace kova::image_engine
