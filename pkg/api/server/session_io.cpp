/*
 * Starts Beast's request parsing and Asio's whole write on an erased stream; the outcome arrives
 * later through `done`. Each function first binds that handler to the stream's executor. Stream,
 * buffer and parser are taken by reference, so they must outlive the operation.
 */
#include "pkg/api/server/session_io.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace kova::api::server {
namespace {

namespace bhttp = boost::beast::http;

// The reads and writes complete on the connection's loop, which the erased handler's executor
// would not say.
auto OnLoop(ErasedStream& s, ErasedStream::IoDone done) {
  return asio::bind_executor(s.get_executor(), std::move(done));
}

}  // namespace

void AsyncReadHeader(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  bhttp::async_read_header(s, buffer, parser, OnLoop(s, std::move(done)));
}

void AsyncReadSome(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  bhttp::async_read_some(s, buffer, parser, OnLoop(s, std::move(done)));
}

// With a `buffer_body` parser this also ends with `need_buffer` once the caller's body buffer is
// full, before the message is complete.
void AsyncRead(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  bhttp::async_read(s, buffer, parser, OnLoop(s, std::move(done)));
}

void AsyncWrite(ErasedStream& s, asio::const_buffer data, ErasedStream::IoDone done) {
  asio::async_write(s, data, OnLoop(s, std::move(done)));
}

}  // namespace kova::api::server
