#pragma once
// The command line of the server: one boolean option, suppressBrowser.
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::service {

struct Flags {
  bool suppressBrowser = false;
};

// Reads "-suppressBrowser" or "--suppressBrowser", with an optional "=true" or "=false", from the
// arguments after the program name; parsing stops at the first non-option or after "--". A
// request for help or any other option is an error.
errors::Result<Flags> ParseFlags(const std::vector<std::string>& args);
// The usage text written with a command-line error.
std::string Usage(const std::string& program);

}  // namespace kova::service
