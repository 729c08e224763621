#pragma once
// The structured logger's parts, open to the package's tests.
#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "pkg/logger/logger.h"

namespace kova::logger {

// The threshold named by a `Level` setting; unknown names give info.
Level ParseLevel(std::string_view name);
// The printed name of a level.
std::string_view LevelName(Level level);
// Local time as 2021-03-04T10:15:30.123+0300 (or ...Z in UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

// Builds the logger writing its console lines to `console` instead of standard output.
LoggerPtr NewWithConsole(const Settings& settings, spdlog::sink_ptr console);

}  // namespace kova::logger
