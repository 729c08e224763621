#pragma once
// Adds query parameters to a URL text, with the lenient parsing and escaping rules of common
// HTTP clients: a path that holds characters not allowed there is percent-encoded on output.
#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::transport::http::urlbuilder {

// `text` with `params` added to the query it may already carry, keys in ascending byte order.
errors::Result<std::string> WithQuery(std::string_view text, const std::map<std::string, std::string>& params);

}  // namespace kova::transport::http::urlbuilder
