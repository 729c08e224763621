#pragma once
// A connection's reads and writes: Beast's HTTP parser and Asio's whole-buffer write over the
// erased stream, compiled once apart from the session that drives them. Listener units only.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/api/server/erased_stream.h"

namespace kova::api::server {

using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

// Each completes on the stream's loop.
void AsyncReadHeader(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);
void AsyncReadSome(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);
void AsyncRead(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);
// Writes all of `data`.
void AsyncWrite(ErasedStream& s, asio::const_buffer data, ErasedStream::IoDone done);

}  // namespace kova::api::server
