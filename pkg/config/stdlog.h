#pragma once
// The process's plain standard log: standard error, each line prefixed with local date and time.
#include <string_view>

namespace kova::config {

// Writes "YYYY/MM/DD hh:mm:ss message", adding a line feed when the message has none.
void StdLog(std::string_view message);

}  // namespace kova::config
