/*
 * Checks how large answers are framed on the wire, against a running server. One test reuses a
 * connection through a parsing client; the others compare raw bytes, since chunk framing and a
 * missing end would be hidden by a parser.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pkg/api/server/listener_testing.h"

namespace kova::api::server {
namespace {

using namespace listener_testing;

// Sends raw bytes and reads everything until the server closes.
std::string UntilClosed(int port, const std::string& bytes) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(bytes));
  std::string out;
  beast::error_code ec;
  // The read ends by an error, normally eof, so the code is taken here instead of thrown; `out`
  // keeps what came before.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Streaming, LargeAnswersGoOutInChunksOnALiveConnection) {
  Running run(Plain());
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));

  auto big = Get(s, "/api/big?size=5000000");
  EXPECT_EQ(big.result_int(), 200);
  EXPECT_TRUE(big.chunked());
  EXPECT_EQ(big[bhttp::field::content_type], "text/csv");
  EXPECT_TRUE(big.body() == Pattern(5000000)) << "got " << big.body().size() << " bytes";
  EXPECT_TRUE(big.keep_alive());

  auto small = Get(s, "/api/big?size=10");
  EXPECT_FALSE(small.chunked());
  EXPECT_EQ(small[bhttp::field::content_length], "10");
  EXPECT_EQ(small.body(), Pattern(10));

  // HEAD gets the head alone, and the connection still serves.
  auto head = Head(s, "/api/big?size=3000000");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head.body(), "");
  // Body bytes sent after the HEAD answer would be parsed as the start of this one and fail it.
  EXPECT_EQ(Get(s, "/api/version").result_int(), 200);
}

TEST(Streaming, AnHttp10AnswerEndsWithTheConnection) {
  Running run(Plain());
  auto raw = UntilClosed(run.server->Port(), "GET /api/big?size=3000000 HTTP/1.0\r\n\r\n");
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  auto head = raw.substr(0, split);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // Skips the four bytes of the blank line; without chunk framing the rest is the body itself.
  EXPECT_TRUE(raw.substr(split + 4) == Pattern(3000000));
}

TEST(Streaming, AFailureAfterTheHeadCutsTheAnswerShort) {
  Running run(Plain());
  // The request does not ask for a close, so this returns only once the server ends the connection
  // itself.
  auto raw = UntilClosed(run.server->Port(), "GET /api/big?size=3000000&fail=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n")) << "the peer must not see a whole body";
  // The raw size includes head and chunk framing, so a total under 3000000 proves body bytes are
  // missing.
  EXPECT_LT(raw.size(), 3000000u);
}

}  // namespace
}  // namespace kova::api::server
