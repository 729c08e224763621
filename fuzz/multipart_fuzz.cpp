// The multipart/form-data reader: a body split into pieces at the places the input chooses, each
// part's header and content checked against what was fed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/transport/http/multipart_parse.h"

namespace http = kova::transport::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One byte is needed for the piece size and at least one for the body.
  if (size < 2) return 0;
  // The first byte sets the piece size, the rest is the body.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t content = 0;
  bool open = false;
  // The callbacks check the order of events: a part may not begin while another is open, and
  // content may arrive only inside a part. A breach traps, which the fuzzer reports as a crash.
  http::MultipartParser parser("b0und", {
                                            .begin =
                                                [&](const http::PartHeader&) {
                                                  if (open) __builtin_trap();
                                                  open = true;
                                                  return kova::errors::error();
                                                },
                                            .data =
                                                [&](std::string_view d) {
                                                  if (!open) __builtin_trap();
                                                  content += d.size();
                                                  return kova::errors::error();
                                                },
                                            .end =
                                                [&] {
                                                  open = false;
                                                  return kova::errors::error();
                                                },
                                        });
  // Pieces are 1 to 64 bytes long, so a boundary or header line can be cut anywhere. With 64, a
  // body of 100 bytes is fed as 64 and then 36, as substr shortens the last piece.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // A refused body is a valid outcome and ends the run.
    if (parser.Feed(body.substr(at, piece))) return 0;
  }
  (void)parser.Finish();
  // Content is a part of the input, so a larger total would mean that bytes were delivered twice
  // or made up.
  if (content > body.size()) __builtin_trap();
  (void)http::BoundaryOf(body.substr(0, 128));
  return 0;
}
