#pragma once
// Reader of .env files: "NAME=value" lines; blank lines and lines starting with '#' are skipped;
// a leading "export" is allowed; values may be single-quoted (taken as written), double-quoted
// (\n, \r, \t, \", \\ and \$ escapes; may span lines) or bare (trimmed, cut at " #").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::config {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// The assignments of a .env text in file order; an error for the first malformed line.
errors::Result<Assignments> ParseDotenv(std::string_view text);
// The assignments of a .env file; an error when it cannot be read or parsed.
errors::Result<Assignments> ReadDotenv(const std::string& path);

}  // namespace kova::config
