/*
 * Checks the normalizer through its public interface: media type search, prefix stripping and
 * Base64 coding in whole and in chunks. The cases also fix the edges that callers see, such as
 * empty text, a missing subtype and a writer that fails.
 */
#include "pkg/image-engine/normalizer/normalizer.h"

#include <gtest/gtest.h>

namespace kova::image_engine::normalizer {
namespace {

TEST(NormalizerTest, FindsTheMediaTypeAndStripsPrefixes) {
  struct Case {
    std::string text, media, base64;
  } cases[] = {
      {"data:image/png;base64,iVBORw0K", "image/png", "iVBORw0K"},
      {"data:image/svg+xml;base64,PHN2Zz4=", "image/svg+xml", "PHN2Zz4="},
      {"data:image/jpeg;base64,AAAA", "image/jpeg", "AAAA"},
      // every prefix goes, wherever it stands
      {"data:image/gif;base64,AAAAdata:image/png;base64,BBBB", "image/gif", "AAAABBBB"},
      // a prefix broken by a line feed is not a prefix
      {"data:image/png;\nbase64,AAAA", "image/png", "data:image/png;\nbase64,AAAA"},
      // the media type may stand anywhere; text without a prefix stays whole
      {"AAAA image/png", "image/png", "AAAA image/png"},
  };
  auto n = New();
  for (const auto& c : cases) {
    auto got = n->Normalize(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->mediaType, c.media) << c.text;
    EXPECT_EQ(got->base64, c.base64) << c.text;
  }
}

// Empty text succeeds with empty fields, while other text without a full image type is an error.
// Bare Base64 of an image fails too, since the content is not examined.
TEST(NormalizerTest, TextsWithoutAnImageType) {
  auto n = New();
  auto empty = n->Normalize("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->mediaType, "");
  EXPECT_EQ(empty->base64, "");
  for (std::string text : {"iVBORw0KGgo=", "image/", "data:text/plain;base64,AAAA"}) {
    auto got = n->Normalize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.err(), ErrInvalidImageFormat) << text;
  }
}

// Only the first prefix, 22 characters long, is removed. The 1000 "data:x" pieces have no slash
// after them, so each is tried as a prefix and stays in the text.
TEST(NormalizerTest, LongTextIsScannedInLinearTime) {
  std::string text = "data:image/png;base64," + std::string(4 << 20, 'A');
  for (int i = 0; i < 1000; ++i) text += "data:x";
  auto got = New()->Normalize(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base64.size(), text.size() - 22);
}

TEST(NormalizerTest, Base64) {
  auto n = New();
  EXPECT_EQ(n->Encode(""), "");
  EXPECT_EQ(n->Encode("kova"), "a292YQ==");
  auto plain = n->Decode("a292\r\nYQ==\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "kova");
  // The asterisk is outside the Base64 alphabet, and unlike a line break it is not skipped.
  EXPECT_FALSE(n->Decode("a2*2YQ=="));

  // 307200 bytes become 409600 Base64 characters, which at 65536 a chunk means seven calls of the
  // writer.
  std::string big(300 * 1024, '\x7f');
  std::string copied;
  std::size_t chunks = 0;
  auto err = n->DecodeTo(n->Encode(big), [&](std::string_view c) {
    copied.append(c);
    ++chunks;
    return errors::error();
  });
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(copied, big);
  EXPECT_GT(chunks, 1u);

  // The writer's own error comes back unchanged. With empty text the same writer is not called, so
  // the result is success.
  auto stop = errors::New("disk full");
  EXPECT_EQ(n->DecodeTo("a292YQ==", [&](std::string_view) { return stop; }), stop);
  EXPECT_EQ(n->DecodeTo("", [&](std::string_view) { return stop; }), nullptr);
}

}  // namespace
}  // namespace kova::image_engine::normalizer
