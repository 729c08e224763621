#pragma once
// A logger for tests: keeps every entry in memory instead of printing it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace kova::logger {

struct Entry {
  Level level;
  std::string message;
  Fields fields;
};

// Records entries at or above `threshold`. Loggers from WithFields record into the same list.
class RecordingLogger final : public Logger {
 public:
  explicit RecordingLogger(Level threshold = Level::Debug)
      : shared_(std::make_shared<Shared>()), threshold_(threshold) {}

  void Write(Level level, std::string_view message) override {
    if (Enabled(level)) {
      std::lock_guard lock(shared_->mu);
      shared_->entries.push_back({level, std::string(message), fields_});
    }
  }
  bool Enabled(Level level) const override { return level >= threshold_; }
  std::shared_ptr<Logger> WithFields(Fields fields) const override {
    auto child = std::make_shared<RecordingLogger>(*this);
    child->fields_.insert(child->fields_.end(), fields.begin(), fields.end());
    return child;
  }
  errors::error Flush() override { return nullptr; }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(shared_->mu);
    return shared_->entries;
  }
  // The messages written at `level`, in order.
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> out;
    for (const Entry& e : Entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
  // How many entries at `level` contain `part`.
  std::size_t Count(Level level, std::string_view part) const {
    auto entries = Entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.level == level && e.message.find(part) != std::string::npos;
    }));
  }
  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->entries.clear();
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Shared> shared_;
  Level threshold_;
  Fields fields_;
};

}  // namespace kova::logger
