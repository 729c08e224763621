#pragma once
// Beast's HTTP fields, compiled once for the listener and its tests (http_fields.cpp) rather than
// in every unit that reads or writes a message; the package's precompiled header holds this.
#include <memory>

#include <boost/beast/http/fields.hpp>

extern template class boost::beast::http::basic_fields<std::allocator<char>>;
