#pragma once
// What the listeners check and write on the wire, kept apart from Beast and Asio so that it can be
// tested and fuzzed alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/server/http/http.h"

namespace kova::api::server {

// The largest request head read, and the largest answer head written.
inline constexpr std::size_t kHeadLimit = 48 << 10;

// What a handler wrote, kept until it returns.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool sealed = false;    // a refused handshake: nothing more is written
  bool upgraded = false;  // the connection now belongs to a websocket
  bool streamed = false;  // the head has gone out; `body` holds what is not written yet
};

// Answers that grow past this are streamed rather than held whole, in chunks of kStreamChunk.
inline constexpr std::size_t kHoldLimit = 1 << 20;
inline constexpr std::size_t kStreamChunk = 256 << 10;

// The plain-text answer "<status> <text>".
Answer PlainAnswer(int status);
// 413 "request body too large".
Answer TooLargeAnswer();

// Why the answer cannot be written (a status outside 200-999, a header that is not a token or
// holds a line break, a head over kHeadLimit), empty when it can.
std::string AnswerFault(const Answer& a);

// The answer as it goes on the wire: status line, the handler's headers, "Content-Length" (also
// for HEAD, which gets no body), "Connection: close" unless `keep_alive`. A 1xx, 204 or 304 has
// no length and no body. Call it on an answer without AnswerFault.
std::string Serialize(const Answer& a, bool keep_alive, bool head);

// The head of an answer whose body follows as it is written: chunked, or else ended by closing
// the connection (for HTTP/1.0), which `keep_alive` must then not ask for.
std::string SerializeStreamHead(const Answer& a, bool keep_alive, bool chunked);
// One chunk of a chunked body; an empty `data` gives nothing (the last chunk is kLastChunk).
std::string Chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// True for a status whose answer carries no body (1xx, 204, 304).
bool Bodiless(int status);

// The facts of a request head that decide whether it is refused.
struct Head {
  std::string_view method;
  unsigned version = 11;  // 10 for HTTP/1.0
  bool host = false;
  bool transfer_encoding = false;
  bool chunked = false;  // Transfer-Encoding ends in "chunked"
  bool content_length = false;
};

// 400 for a method that is not a token of upper-case letters, HTTP/1.1 without "Host", a
// Transfer-Encoding that does not end in chunked or comes with a Content-Length; else 0.
int Refusal(const Head& head);

// The origin form ("/path?query") of a request target: as sent, or the path and query of an
// absolute form ("http://host/path?query"); none for any other form.
std::optional<std::string> OriginForm(std::string_view target);

// True when the headers ask for a websocket: "Connection" names "upgrade" and "Upgrade" names
// "websocket" (whatever the method).
bool AsksWebSocket(const http::Headers& headers);

}  // namespace kova::api::server
