#pragma once
// The command line of the server: one boolean option, suppressBrowser.
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::service {

struct Flags {
  bool suppressBrowser = false;
  bool help = false;  // "-h" or "-help": the usage text is wanted, nothing else
};

// Reads "-suppressBrowser" or "--suppressBrowser", with an optional "=true" or "=false", from the
// arguments after the program name; parsing stops at the first non-option, after "--" or at a
// request for help. Any other option is an error.
errors::Result<Flags> ParseFlags(const std::vector<std::string>& args);
// The usage text written for a request for help or with a command-line error.
std::string Usage(const std::string& program);

}  // namespace kova::service
