/*
 * Tests the parser by cutting bodies into pieces of chosen sizes and collecting what its callbacks
 * report. Parse is the shared helper: it feeds the pieces, calls Finish and returns either the
 * parts or the first error. The round trip reads back what Form writes, so writer and parser are
 * checked against each other. The other tests cover malformed bodies, errors raised by a callback
 * and the choice of boundary from a content type.
 */
#include "pkg/transport/http/multipart_parse.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/transport/http/multipart.h"

namespace kova::transport::http {
namespace {

struct Seen {
  PartHeader header;
  std::string content;
  // Set by the end callback, which tells a finished part from one whose content merely stopped.
  bool ended = false;
};

// Feeds `body` in pieces of `step` bytes and collects the parts.
errors::Result<std::vector<Seen>> Parse(const std::string& boundary, const std::string& body, std::size_t step) {
  std::vector<Seen> parts;
  MultipartParser parser(boundary, {[&](const PartHeader& h) {
                                      // The other two callbacks work on parts.back(), which relies
                                      // on the parser calling begin before any data or end.
                                      parts.push_back({h, "", false});
                                      return errors::error();
                                    },
                                    [&](std::string_view d) {
                                      parts.back().content.append(d);
                                      return errors::error();
                                    },
                                    [&] {
                                      parts.back().ended = true;
                                      return errors::error();
                                    }});
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (auto err = parser.Feed(std::string_view(body).substr(at, step))) return err;
  }
  // Truncated bodies pass through Feed without an error, so this call is what makes them fail.
  if (auto err = parser.Finish()) return err;
  return parts;
}

TEST(MultipartParser, ReadsWhatTheFormWriterWritesInPiecesOfAnySize) {
  // Content that nearly holds the delimiter, and a name with an escaped quote.
  std::string image = "bytes\r\n--b0und\r\n--b0undarX\r\r\n-";
  // Steps of 7 run through all 256 byte values before repeating, as 7 and 256 share no factor, so
  // zero bytes and lone CR and LF occur in the content.
  for (int i = 0; i < 3000; ++i) image += static_cast<char>(i * 7);
  Form form("b0undary");
  form.AddField("checksum", "abc");
  form.AddFile("updatefile", "fw \"v2\".bin", StringReader(image));
  auto body = ReadAll(*form.Finish()).value();
  // The added text checks that bytes before the first boundary and after the closing one reach no
  // part.
  body = "preamble text\r\n" + body + "epilogue";
  // A step of 1 splits every delimiter and header; 1u << 20 exceeds the body's length, so
  // everything comes in one Feed, epilogue included.
  for (std::size_t step : {1u, 2u, 7u, 64u, 1u << 20}) {
    auto parts = Parse("b0undary", body, step);
    ASSERT_TRUE(parts) << step << ": " << errors::Text(parts.err());
    ASSERT_EQ(parts->size(), 2u) << step;
    EXPECT_EQ((*parts)[0].header.name, "checksum");
    EXPECT_FALSE((*parts)[0].header.isFile);
    EXPECT_EQ((*parts)[0].content, "abc");
    EXPECT_EQ((*parts)[1].header.name, "updatefile");
    EXPECT_TRUE((*parts)[1].header.isFile);
    EXPECT_EQ((*parts)[1].header.fileName, "fw \"v2\".bin");
    EXPECT_EQ((*parts)[1].content, image) << step;
    EXPECT_TRUE((*parts)[0].ended && (*parts)[1].ended);
  }
}

TEST(MultipartParser, RefusesBrokenBodies) {
  // A valid part up to its blank line, so a case built on it fails for what follows or precedes
  // it.
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"no closing boundary", head + "data"},
           {"no boundary at all", "just text"},
           {"no disposition", "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--\r\n"},
           {"header line without colon", "--B\r\nnonsense\r\n\r\nx\r\n--B--\r\n"},
           {"header too long", "--B\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--B--\r\n"},
           {"garbage after boundary", "--B junk\r\n"},
           {"preamble too long", std::string(20000, 'p') + "\r\n" + head + "x\r\n--B--\r\n"},
       }) {
    // Most cases fail inside Feed; the two that lack a boundary are refused only by Finish. The
    // runs of 20000 bytes exceed the limit of 16 * 1024, which is 16384.
    EXPECT_FALSE(Parse("B", c.body, 5)) << c.name;
  }
  // The header's blank line is followed directly by the delimiter's own CR LF, so the content is
  // empty.
  EXPECT_TRUE(Parse("B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--B--", 3))
      << "an empty part and no line end after the closing boundary";
}

TEST(MultipartParser, StopsAtTheFirstCallbackError) {
  int data_calls = 0;
  // Begin and end are left null, which the parser allows: it tests a callback before calling it.
  MultipartParser parser("B", {nullptr,
                               [&](std::string_view) {
                                 ++data_calls;
                                 return errors::New("disk full");
                               },
                               nullptr});
  // No delimiter follows the 100 bytes, so 100 - 5 + 1 = 96 of them are handed on at once and the
  // callback fails within this Feed.
  auto err = parser.Feed("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(100, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Text(err), "disk full");
  EXPECT_EQ(data_calls, 1);
}

TEST(MultipartParser, BoundaryOfContentType) {
  const std::string not_form = "error: request Content-Type isn't multipart/form-data";
  const std::string no_boundary = "error: no multipart boundary param in Content-Type";
  struct Case {
    std::string type;
    std::string want;
  };
  // The cases include mixed case in the type, a ";" inside quotes and a boundary of 71 characters,
  // one over the limit.
  for (const auto& c : std::vector<Case>{
           {"multipart/form-data; boundary=abc", "abc"},
           {"Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
           {"multipart/form-data", no_boundary},
           {"multipart/form-data; boundary=", no_boundary},
           {"multipart/form-data; boundary=" + std::string(71, 'b'), no_boundary},
           {"application/json; boundary=abc", not_form},
           {"", not_form},
       }) {
    auto got = BoundaryOf(c.type);
    // Results and errors are folded into one string, with a prefix that keeps an error from
    // passing for a boundary.
    EXPECT_EQ(got ? *got : "error: " + errors::Text(got.err()), c.want) << c.type;
  }
}

}  // namespace
}  // namespace kova::transport::http
