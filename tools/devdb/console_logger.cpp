/*
 * Prints each log entry as one line on standard error: local time, level, message, then the fields
 * as key=value. A logger does not change once built; WithFields makes a new one that starts with
 * the fields of the old. One mutex serves all of these loggers, so lines from different threads do
 * not run into each other.
 */
#include "tools/devdb/console_logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/chrono.h>

namespace kova::tools::devdb {

namespace {

const char* LevelName(logger::Level level) {
  switch (level) {
    case logger::Level::Debug: return "debug";
    case logger::Level::Info: return "info";
    case logger::Level::Warn: return "warn";
    case logger::Level::Error: return "error";
    default: return "fatal";
  }
}

// Made on the first call, so it is ready even when another static object logs while it is being
// built.
std::mutex& OutMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

ConsoleLogger::ConsoleLogger(logger::Level threshold, logger::Fields fields)
    : threshold_(threshold), fields_(std::move(fields)) {}

void ConsoleLogger::Write(logger::Level level, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S} {} {}",
                                 fmt::localtime(std::chrono::system_clock::to_time_t(now)), LevelName(level), message);
  for (const auto& [key, value] : fields_) {
    line += " " + key + "=" + std::visit([](const auto& v) { return fmt::format("{}", v); }, value);
  }
  {
    // The line is complete before the lock is taken, so threads wait only for the write.
    std::lock_guard lock(OutMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::shared_ptr<logger::Logger> ConsoleLogger::WithFields(logger::Fields fields) const {
  // A repeated key is not merged: both pairs are printed, the inherited one first.
  logger::Fields all = fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  return std::make_shared<ConsoleLogger>(threshold_, std::move(all));
}

errors::error ConsoleLogger::Flush() {
  return std::fflush(stderr) == 0 ? nullptr : errors::New("cannot write to standard error");
}

// The match is exact, case included; on false, *level keeps its old value.
bool ParseLevel(const std::string& text, logger::Level* level) {
  if (text == "debug")
    *level = logger::Level::Debug;
  else if (text == "info")
    *level = logger::Level::Info;
  else if (text == "warn")
    *level = logger::Level::Warn;
  else if (text == "error")
    *level = logger::Level::Error;
  else
    return false;
  return true;
}

}  // namespace kova::tools::devdb
