/*
 * Serves the requests of one connection in turn: it reads a head, lets `open` choose between
 * streaming the body to a sink and reading it whole for `answer`, then writes the response. One
 * buffer lasts for the whole connection, because bytes read beyond one message belong to the next.
 * A failed read or write, a missing answer or a request without keep-alive ends the loop; shutting
 * the stream down is left to the caller.
 */
#include "tools/terminal-sim/serve_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shared/text/text.h"

namespace kova::tools::terminalsim {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Errors come back as values beside the result instead of being thrown, so each co_await is
// followed by a test.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBody = 512ull * 1024 * 1024;
constexpr std::size_t kStreamPiece = 256 * 1024;

template <class Fields>
Request Convert(const http::request_header<Fields>& head, std::string body = {}) {
  Request r{std::string(head.method_string()), std::string(head.target()), {}, std::move(body)};
  // Names are stored in lower case, so lookups must use lower case too. When a header is repeated,
  // the last value wins.
  for (const auto& field : head) r.headers[shared::text::Lower(field.name_string())] = std::string(field.value());
  return r;
}

// The answer to a request of HTTP `version`, framed as Beast frames it; it takes the body over.
http::response<http::string_body> Frame(Response& resp, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  res.set(http::field::content_type, resp.contentType);
  res.keep_alive(keepAlive);
  res.body() = std::move(resp.body);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

// The head is turned into text separately so that Send can write it together with the body without
// copying the body.
std::string Head(const http::response<http::string_body>& res) {
  std::ostringstream head;
  head << res.base();
  return std::move(head).str();
}

// The interim answer to "Expect: 100-continue".
std::string Continue(unsigned version) {
  // Beast stores the version as major * 10 + minor: 11 gives "HTTP/1.1".
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " 100 Continue\r\n\r\n";
}

asio::awaitable<beast::error_code> Send(Stream& stream, std::string_view head, std::string_view body = {}) {
  // Only views are held here, so the caller's strings must live until the write completes.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, parts, kUse);
  co_return ec;
}

// Feeds the rest of the request's body to `sink` piece by piece; false when the connection failed.
asio::awaitable<bool> StreamBody(Stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::empty_body>&& head, BodySink& sink) {
  // Taking over the head's parser keeps the parsed header and continues with the same message
  // under another body type.
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(boost::none);
  std::vector<char> piece(kStreamPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // Renewed for each piece, so a long upload may take more than 120 seconds in total as long as
    // it keeps moving.
    stream.ExpiresAfter(120s);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    // need_buffer only says that the piece is full. Beast leaves the unused space in `size`: if
    // 1000 bytes arrived, it is 262144 - 1000 = 261144, and the sink gets 1000.
    if (ec && ec != http::error::need_buffer) co_return false;
    sink.Write(std::string_view(piece.data(), piece.size() - parser.get().body().size));
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> ServeHTTP(Stream& stream, Opener open, Answerer answer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // Set before reading, since Beast compares Content-Length with the limit while it parses the
    // head, and its default for requests is only 1 MiB.
    head.body_limit(kMaxBody);
    stream.ExpiresAfter(120s);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, kUse);
    if (hec) co_return;
    // Both values are needed for the response, but the parser is moved away before that.
    const unsigned version = head.get().version();
    const bool keepAlive = head.get().keep_alive();
    if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
      // The client may hold its body back until it sees this, so it goes out before any attempt to
      // read the body.
      const std::string goOn = Continue(version);
      if (co_await Send(stream, goOn)) co_return;
    }
    std::optional<std::unique_ptr<BodySink>> sink = co_await open(Convert(head.get()));
    if (!sink) co_return;
    std::optional<Response> resp;
    if (*sink) {
      if (!co_await StreamBody(stream, buffer, std::move(head), **sink)) co_return;
      resp = (*sink)->Finish();
    } else {
      http::request_parser<http::string_body> whole(std::move(head));
      whole.body_limit(kMaxBody);
      // A request without a body is already complete after its head.
      if (!whole.is_done()) {
        auto [rec, n] = co_await http::async_read(stream, buffer, whole, kUse);
        if (rec) co_return;
      }
      resp = co_await answer(Convert(whole.get(), std::move(whole.get().body())));
    }
    if (!resp) co_return;
    // `open`, `answer` or the body may have used up the earlier deadline, so the write gets its
    // own.
    stream.ExpiresAfter(120s);
    const auto res = Frame(*resp, version, keepAlive);
    const std::string answerHead = Head(res);
    if (co_await Send(stream, answerHead, res.body()) || !keepAlive) co_return;
  }
}

}  // namespace kova::tools::terminalsim
