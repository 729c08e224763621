// Request heads and bodies as the listener reads them: Beast's parser with the listener's limits,
// then the listener's refusals, target form, request and answer.
#include <cstdint>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/api/server/wire.h"

namespace bhttp = boost::beast::http;
using kova::api::server::Answer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // With buffer_body the parser stores no body itself but writes it into a buffer supplied by the
  // caller, here the chunk further down.
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kova::api::server::kHeadLimit);
  // Lifts Beast's default limit on body size.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  // The parser stops at the end of the head, so the bytes from used onwards belong to the body. An
  // incomplete head sets ec and ends the run below.
  auto used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& msg = parser.get();
  kova::api::server::Head head{msg.method_string(),
                               msg.version(),
                               msg.count(bhttp::field::host) > 0,
                               msg.count(bhttp::field::transfer_encoding) > 0,
                               parser.chunked(),
                               msg.count(bhttp::field::content_length) > 0};
  auto target = kova::api::server::OriginForm(msg.target());
  if (kova::api::server::Refusal(head) || !target) return 0;
  kova::api::server::http::Request req(std::string(msg.method_string()), *target);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  (void)req.Query();
  (void)req.Cookie("session_token");

  // The body, in chunks as the listener reads it.
  std::string body;
  input.remove_prefix(used);
  char chunk[64];
  while (!parser.is_done() && !ec) {
    // The buffer must be offered afresh before each put. The parser lowers size by what it wrote:
    // after 10 body bytes 54 remain, and 64 - 54 = 10 are appended.
    msg.body().data = chunk;
    msg.body().size = sizeof chunk;
    auto n = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    // need_buffer only says that the chunk is full, so it is cleared and the loop goes on.
    if (ec == bhttp::error::need_buffer) ec = {};
    body.append(chunk, sizeof chunk - msg.body().size);
    // Nothing consumed and nothing produced means no further progress is possible; without this
    // exit the loop could spin forever.
    if (n == 0 && msg.body().size == sizeof chunk) break;
    input.remove_prefix(n);
  }

  Answer answer;
  // Gives 0 to 1199, so numbers that are no HTTP status occur too, and AnswerFault has to judge
  // them before Serialize runs.
  answer.status = static_cast<int>(body.size() % 1200);
  answer.headers.Add(std::string(msg.method_string()), std::string(req.path));
  answer.body = body;
  if (kova::api::server::AnswerFault(answer).empty()) {
    (void)kova::api::server::Serialize(answer, msg.keep_alive(), req.method == "HEAD");
  }
  return 0;
}
