/*
 * Runs Beast's three request reads over the erased stream, each completing on that stream's
 * executor. The first stops after the head, the second after some progress, the third at the end
 * of the message or on an error. Stream, buffer and parser are held by reference and must outlive
 * the read.
 */
#include "pkg/api/server/request_reads.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/read.hpp>

namespace kova::api::server {
namespace {

// The reads complete on the connection's loop, which the erased handler's executor would not say.
auto OnLoop(ErasedStream& s, ErasedStream::IoDone done) {
  return asio::bind_executor(s.get_executor(), std::move(done));
}

}  // namespace

void AsyncReadHeader(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  beast::http::async_read_header(s, buffer, parser, OnLoop(s, std::move(done)));
}

void AsyncReadSome(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  beast::http::async_read_some(s, buffer, parser, OnLoop(s, std::move(done)));
}

void AsyncRead(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done) {
  beast::http::async_read(s, buffer, parser, OnLoop(s, std::move(done)));
}

}  // namespace kova::api::server
