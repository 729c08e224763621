/*
 * Checks the exact bytes that Form writes, the escaping of names in part headers, and the length
 * and variety of random boundaries.
 */
#include "pkg/transport/http/multipart.h"

#include <gtest/gtest.h>

namespace kova::transport::http {
namespace {

std::string Body(Form& form) {
  auto text = ReadAll(*form.Finish());
  EXPECT_TRUE(text.ok()) << errors::Text(text.err());
  return text.ok() ? *text : std::string();
}

TEST(Form, WritesPartsInOrderBetweenBoundaries) {
  Form file_first("B");
  // The file comes first so that the field after it starts a new text piece, which must still open
  // with CR LF.
  file_first.AddFile("file", "kova-cacert.pem", StringReader("CA"));
  file_first.AddField("data1", "x");
  EXPECT_EQ(Body(file_first),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"kova-cacert.pem\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nCA\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"data1\"\r\n\r\nx\r\n--B--\r\n");

  Form empty("B");
  // With no part before it, the closing boundary has no leading CR LF.
  EXPECT_EQ(Body(empty), "--B--\r\n");
  EXPECT_EQ(empty.ContentType(), "multipart/form-data; boundary=B");
}

TEST(Form, NamesCannotBreakOutOfTheirQuotes) {
  const std::pair<const char*, const char*> names[] = {
      {"fw.bin", "fw.bin"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\r\nContent-Type: text/html\r\n\r\nb", "aContent-Type: text/htmlb"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(QuoteName(name), want);

  Form form("B");
  // The quote must come out escaped and the line feed must vanish, so the header stays one line.
  form.AddField("na\"me\n", "v");
  EXPECT_EQ(Body(form), "--B\r\nContent-Disposition: form-data; name=\"na\\\"me\"\r\n\r\nv\r\n--B--\r\n");
}

TEST(Form, FreshFormsHaveDifferentRandomBoundaries) {
  Form a, b;
  EXPECT_NE(a.Boundary(), b.Boundary());
  // Fifteen groups of four hex digits.
  EXPECT_EQ(a.Boundary().size(), 60u);
}

}  // namespace
}  // namespace kova::transport::http
