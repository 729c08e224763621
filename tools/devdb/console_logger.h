#pragma once
// A logger writing one line per entry to standard error.
#include <mutex>
#include <string>

#include "pkg/logger/logger.h"

namespace kova::tools::devdb {

class ConsoleLogger final : public logger::Logger {
 public:
  explicit ConsoleLogger(logger::Level threshold, logger::Fields fields = {});

  void Write(logger::Level level, std::string_view message) override;
  bool Enabled(logger::Level level) const override { return level >= threshold_; }
  std::shared_ptr<logger::Logger> WithFields(logger::Fields fields) const override;
  errors::error Flush() override;

 private:
  logger::Level threshold_;
  logger::Fields fields_;
};

// "debug", "info", "warn", "error"; false for another word.
bool ParseLevel(const std::string& text, logger::Level* level);

}  // namespace kova::tools::devdb
