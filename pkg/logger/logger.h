#pragma once
// The levelled logging interface handed to every component.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/errors.h"

namespace kova::logger {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
std::string ToText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, errors::error>) {
    return errors::Text(v);
  } else if constexpr (kIsText<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

// Joins values as a plain print does: a space between two neighbours only when neither is a text.
template <class... A>
std::string Print(const A&... values) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    constexpr bool text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) out += ' ';
    out += ToText(v);
    prev_text = text;
    first = false;
  };
  (add(values), ...);
  return out;
}
}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry when `level` is at or above the threshold. No level ends the process or
  // throws: that is left to the entry point.
  virtual void Write(Level level, std::string_view message) = 0;
  virtual bool Enabled(Level level) const = 0;
  // A logger that adds these fields to every entry; this one is unchanged.
  virtual std::shared_ptr<Logger> WithFields(Fields fields) const = 0;
  // A logger with one more field, "error", holding the error's text.
  std::shared_ptr<Logger> WithError(const errors::error& err) const {
    return WithFields({{"error", FieldValue(errors::Text(err))}});
  }
  // Writes out what is buffered; a failure means entries may be lost.
  virtual errors::error Flush() = 0;

  // The plain form joins its values as a print does; the f form formats.
#define KOVA_LOGGER_LEVEL(Name, Lvl)                                          \
  template <class... A>                                                       \
  void Name(const A&... values) {                                             \
    if (Enabled(Lvl)) Write(Lvl, detail::Print(values...));                   \
  }                                                                           \
  template <class... A>                                                       \
  void Name##f(fmt::format_string<A...> f, A&&... values) {                   \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<A>(values)...)); \
  }
  KOVA_LOGGER_LEVEL(Debug, Level::Debug)
  KOVA_LOGGER_LEVEL(Info, Level::Info)
  KOVA_LOGGER_LEVEL(Warn, Level::Warn)
  KOVA_LOGGER_LEVEL(Error, Level::Error)
#undef KOVA_LOGGER_LEVEL
};

using LoggerPtr = std::shared_ptr<Logger>;

// The `Logger` section of the configuration.
struct Settings {
  std::string Level = "info";
  std::string Filename;
  std::int64_t MaxSize = 50;  // MiB
  std::int64_t MaxBackups = 10;
  std::int64_t MaxAge = 30;  // days
  bool Compress = true;
};

// Builds the structured logger (console, and a rotated JSON file when Filename is set) and makes
// it the process-wide default.
LoggerPtr New(const Settings& settings);
// The process-wide default logger: the last one built by New, or a console logger at info.
LoggerPtr Default();

}  // namespace kova::logger
