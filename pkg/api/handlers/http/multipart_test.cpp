/*
 * Checks FirstPart from the outside by feeding it whole request bodies. Parse flattens the outcome
 * into one string, either "name=content" or "error: " plus the message, so a single table covers
 * both successes and failures. Each case runs with small and large reads, since the result must
 * not depend on how the caller sizes its buffer.
 */
#include "pkg/api/handlers/http/multipart.h"

#include <gtest/gtest.h>

namespace kova::api::handlers::http {
namespace {

namespace web = server::http;

// The first part's name and content, or the failure's text.
std::string Parse(const std::string& content_type, const std::string& body, std::size_t chunk = 7) {
  web::Request r("POST", "/api/users/import");
  r.headers.Set("Content-Type", content_type);
  r.SetBody(body);
  auto part = FirstPart::Open(r);
  if (!part) return "error: " + errors::Text(part.err());
  std::string content;
  std::string block(chunk, '\0');
  while (true) {
    // A count of 0 marks the end of the part. Failures from Open and from Read get the same
    // prefix, so a case does not tell at which stage the body was rejected.
    auto n = (*part)->Read(block.data(), block.size());
    if (!n) return "error: " + errors::Text(n.err());
    if (*n == 0) break;
    content.append(block.data(), *n);
  }
  return (*part)->name() + "=" + content;
}

TEST(FirstPartTest, ReadsTheFirstPartOnly) {
  const std::string form = "multipart/form-data; boundary=XyZ";
  // Larger than the 64 KiB block the reader asks for, so this body needs more than one read from
  // the request.
  const std::string big(100000, 'q');
  // The line break before a delimiter belongs to the delimiter, not the content: in the first case
  // "1,2" is followed by two line breaks and only one is kept. Near-delimiters such as "--Xy" are
  // content. A closing "--XyZ--" needs no line break after it, but a body stopping at a bare
  // "--XyZ" counts as cut short.
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"file part", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.csv\"\r\nContent-Type: text/csv\r\n\r\n"
       "a,b\r\n1,2\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XyZ--\r\n",
       "file=a,b\r\n1,2\r\n"},
      {"preamble, quoted boundary, content holding dashes", "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"",
       "ignored\r\n--XyZ\r\ncontent-disposition: form-data; name=file\r\n\r\n--Xy\r\n-XyZ\r\n--XyZ--",
       "file=--Xy\r\n-XyZ"},
      {"empty content", form, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n\r\n--XyZ--\r\n", "file="},
      {"large content", form,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + big + "\r\n--XyZ--\r\n", "file=" + big},
      {"other name", form, "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"\r\n\r\nx\r\n--XyZ--", "upload=x"},
      {"not multipart", "application/json", "{}", "error: request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "--\r\n", "error: no multipart boundary param in Content-Type"},
      {"no part", form, "--XyZ--\r\n", "error: multipart: NextPart: EOF"},
      {"empty body", form, "", "error: multipart: NextPart: EOF"},
      {"cut inside the part", form, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",
       "error: multipart: NextPart: EOF"},
      {"cut after the delimiter", form, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--XyZ",
       "error: multipart: NextPart: EOF"},
      {"preamble too long", form,
       std::string(20000, 'p') + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--XyZ--",
       "error: multipart: the preamble is too long"},
      {"no disposition", form, "--XyZ\r\nContent-Type: text/csv\r\n\r\nx\r\n--XyZ--",
       "error: multipart: a part has no form-data disposition"},
      {"header line without colon", form, "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--",
       "error: multipart: a part's header line has no colon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.type, c.body), c.want) << c.name;
    // 65536 bytes per read takes the small contents in one call, whereas the default of 7 splits
    // the longer ones across several.
    EXPECT_EQ(Parse(c.type, c.body, 1 << 16), c.want) << c.name << " in large reads";
  }
}

}  // namespace
}  // namespace kova::api::handlers::http
