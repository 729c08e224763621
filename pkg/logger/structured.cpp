/*
 * Turns each log call into a tab-separated console line and, when a file name is set, a JSON line
 * for the rotating file. Write drops levels below the threshold, then Emit builds both texts and
 * Send passes them to sinks that add only a line end. Loggers made by WithFields share one Outputs
 * object and differ only in their fields. NewWithConsole also installs the logger it builds as the
 * one Default returns, under g_default_mu.
 */
#include "pkg/logger/structured.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "pkg/logger/rotating.h"

namespace kova::logger {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendJsonValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for NaN or infinity, so these are written as strings to keep the
          // line parseable.
          if (std::isnan(x)) {
            out += "\"NaN\"";
          } else if (std::isinf(x)) {
            out += x > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            out += fmt::format("{}", x);
          }
        } else {
          // The remaining alternatives are written without quotes, so a new type that is not a
          // plain number needs its own branch above.
          out += fmt::format("{}", x);
        }
      },
      v);
}

// The fields as JSON members, each preceded by `lead` and written with `colon` after the key.
void AppendMembers(std::string& out, const Fields& fields, std::string_view first_lead, std::string_view lead,
                   std::string_view colon) {
  bool first = true;
  for (const auto& [key, value] : fields) {
    // For a=1 and b=2 the console call yields a tab, then {"a": 1, "b": 2 and leaves the closing
    // brace to the caller. The file call yields ,"a":1,"b":2 because members already stand before
    // it.
    out += first ? first_lead : lead;
    first = false;
    AppendJsonString(out, key);
    out += colon;
    AppendJsonValue(out, value);
  }
}

// Sinks and threshold shared by a logger and every logger derived from it.
struct Outputs {
  Level threshold;
  spdlog::sink_ptr console;
  spdlog::sink_ptr file;  // null without a file name
};

class structuredLogger final : public Logger {
 public:
  structuredLogger(std::shared_ptr<const Outputs> outputs, Fields fields)
      : outputs_(std::move(outputs)), fields_(std::move(fields)) {}

  void Write(Level level, std::string_view message) override {
    if (Enabled(level)) Emit(level, message);
  }

  bool Enabled(Level level) const override { return level >= outputs_->threshold; }

  // Works on a copy, so this logger keeps its own fields. A repeated key takes the new value in
  // its old place: a=1, b=2 extended with b=3, c=4 gives a=1, b=3, c=4.
  std::shared_ptr<Logger> WithFields(Fields fields) const override {
    Fields merged = fields_;
    for (auto& [key, value] : fields) {
      auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& f) { return f.first == key; });
      if (same != merged.end()) {
        same->second = std::move(value);
      } else {
        merged.emplace_back(std::move(key), std::move(value));
      }
    }
    return std::make_shared<structuredLogger>(outputs_, std::move(merged));
  }

  // Sinks report a failed flush by throwing, as RotatingFileSink::flush_ does; here that becomes
  // an error value, and nullptr means success.
  errors::error Flush() override {
    try {
      outputs_->console->flush();
      if (outputs_->file) outputs_->file->flush();
    } catch (const std::exception& e) {
      return errors::New(fmt::format("logger: flush: {}", e.what()));
    }
    return nullptr;
  }

 private:
  void Emit(Level level, std::string_view message) const {
    // Taken once so that the console and file lines carry the same time.
    std::string ts = FormatTime(std::chrono::system_clock::now());
    std::string_view name = LevelName(level);
    std::string line = fmt::format("{}\t{}\t{}", ts, name, message);
    if (!fields_.empty()) {
      AppendMembers(line, fields_, "\t{", ", ", ": ");
      line += '}';
    }
    Send(*outputs_->console, line);
    if (!outputs_->file) return;
    std::string json = R"({"level":)";
    AppendJsonString(json, name);
    json += R"(,"ts":)";
    AppendJsonString(json, ts);
    json += R"(,"msg":)";
    AppendJsonString(json, message);
    AppendMembers(json, fields_, ",", ",", ":");
    json += '}';
    Send(*outputs_->file, json);
  }

  // Catches sink failures so that a broken console does not keep the entry from the file, and
  // logging does not throw them at the caller. The fixed info level has no effect on the output,
  // since the real level is already in the text.
  static void Send(spdlog::sinks::sink& sink, std::string_view text) {
    try {
      sink.log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                        spdlog::string_view_t(text.data(), text.size())));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "logger: %s\n", e.what());
    }
  }

  std::shared_ptr<const Outputs> outputs_;
  Fields fields_;
};

std::mutex g_default_mu;
LoggerPtr g_default;

spdlog::sink_ptr Plain(spdlog::sink_ptr sink) {
  // The text already holds time and level, so the pattern prints the message alone; spdlog adds
  // the line end.
  sink->set_pattern("%v");
  return sink;
}

}  // namespace

Level ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kTable[] = {
      {"debug", Level::Debug},    {"info", Level::Info},   {"warn", Level::Warn},   {"error", Level::Error},
      {"dpanic:", Level::DPanic}, {"panic", Level::Panic}, {"fatal", Level::Fatal},
  };
  for (const auto& [text, level] : kTable) {
    // The match is exact, case included, so "DEBUG" falls through to Info.
    if (name == text) return level;
  }
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "info";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 seconds and
  // -1, which becomes second -1 and .999.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  // Seconds become minutes: 10800 gives 180 and prints +0300, while -12600 gives -210 and prints
  // -0330. The sign is taken off first, or both the hour and minute parts would come out negative.
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return out + fmt::format("{}{:02}{:02}", sign, offset / 60, offset % 60);
}

LoggerPtr NewWithConsole(const Settings& settings, spdlog::sink_ptr console) {
  auto outputs = std::make_shared<Outputs>();
  outputs->threshold = ParseLevel(settings.Level);
  outputs->console = Plain(std::move(console));
  if (!settings.Filename.empty()) {
    Rotation rotation{settings.Filename, 0, settings.MaxBackups, settings.MaxAge, settings.Compress};
    // A size of zero or less falls back to the default in Settings. The product is capped at
    // UINT64_MAX, because a wrapped value could give a tiny limit.
    auto mib = static_cast<std::uint64_t>(settings.MaxSize > 0 ? settings.MaxSize : Settings{}.MaxSize);
    rotation.max_bytes = mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
    // Creating the sink does not touch the disk; the file is opened when the first entry arrives.
    outputs->file = Plain(std::make_shared<RotatingFileSink>(std::move(rotation)));
  }
  LoggerPtr logger = std::make_shared<structuredLogger>(std::move(outputs), Fields{});
  std::lock_guard lock(g_default_mu);
  g_default = logger;
  return logger;
}

LoggerPtr New(const Settings& settings) {
  return NewWithConsole(settings, std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

LoggerPtr Default() {
  std::lock_guard lock(g_default_mu);
  // Built on first use, with the lock held throughout, so that simultaneous first callers get the
  // same logger.
  if (!g_default)
    g_default = std::make_shared<structuredLogger>(
        std::make_shared<const Outputs>(
            Outputs{Level::Info, Plain(std::make_shared<spdlog::sinks::stdout_sink_mt>()), nullptr}),
        Fields{});
  return g_default;
}

}  // namespace kova::logger
