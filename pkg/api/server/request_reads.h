#pragma once
// Beast's reads of a request through its parser, compiled once (request_reads.cpp) for every
// read a connection makes. Listener units only.
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/api/server/erased_stream.h"

namespace kova::api::server {

using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

// As beast::http::async_read_header, async_read_some and async_read.
void AsyncReadHeader(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);
void AsyncReadSome(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);
void AsyncRead(ErasedStream& s, beast::flat_buffer& buffer, RequestParser& parser, ErasedStream::IoDone done);

}  // namespace kova::api::server
