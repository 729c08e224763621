/*
 * Checks the logger from its output. Most tests build a Console, which sends entries to a string
 * stream, and then compare whole lines or their tab-separated columns. Others read back a JSON log
 * file, check how times and flush failures are reported, or use the recording logger, which keeps
 * entries in memory. Building a Console also replaces the process-wide default logger, and the
 * time test changes the process's TZ and puts it back afterwards.
 */
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "pkg/logger/structured.h"
#include "pkg/logger/testing.h"

namespace kova::logger {
namespace {

namespace fs = std::filesystem;

// regex_match has to cover the whole text, so anything extra before or after the pattern fails the
// match.
MATCHER_P(MatchesRegex, pattern, "matches " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\d(Z|[+-]\d{4}))";

// The sink holds a reference to out, so out is declared first and exists before the logger is
// built. Lines can then be called at any point to see what has been written so far.
struct Console {
  std::ostringstream out;
  LoggerPtr logger;

  explicit Console(const Settings& s = {}) {
    logger = NewWithConsole(s, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The message column of the only line.
  std::string Message() const {
    auto lines = Lines();
    // A wrong number of lines comes back as a text such as "<0 lines>", so the caller's comparison
    // fails and shows the count.
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    auto parts = Split(lines[0]);
    // Columns are time, level, message. An empty message leaves only two parts, because getline
    // yields nothing after a final tab, and so reads as "".
    return parts.size() > 2 ? parts[2] : "";
  }
  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string p; std::getline(in, p, '\t');) parts.push_back(p);
    return parts;
  }
};

// Names match exactly: "dpanic" without its colon, "DEBUG" and "debug " with a space all fall back
// to Info. The inner loop relies on the declared order of Level; for "warn", Debug and Info are
// off and the other five are on.
TEST(LevelTest, ThresholdTable) {
  struct Case {
    std::string setting;
    Level threshold;
  } cases[] = {
      {"debug", Level::Debug},    {"info", Level::Info},   {"warn", Level::Warn},   {"error", Level::Error},
      {"dpanic:", Level::DPanic}, {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"dpanic", Level::Info},
      {"DEBUG", Level::Info},     {"", Level::Info},       {"debug ", Level::Info}, {"trace", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.setting), c.threshold) << c.setting;
    Console console(Settings{.Level = c.setting});
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic, Level::Fatal}) {
      EXPECT_EQ(console.logger->Enabled(l), l >= c.threshold) << c.setting << " " << LevelName(l);
    }
  }
}

TEST(LevelTest, DpanicThresholdWritesOnlyPanicAndFatal) {
  Console console(Settings{.Level = "dpanic:"});
  console.logger->Error("e");
  console.logger->Warn("w");
  EXPECT_TRUE(console.Lines().empty());
  // Logger has no Panic or Fatal helpers, so these levels go through Write directly. The lines
  // after them run because no level throws or ends the process.
  console.logger->Write(Level::Panic, "p");
  console.logger->Write(Level::Fatal, "f");
  ASSERT_EQ(console.Lines().size(), 2u);
  EXPECT_EQ(Console::Split(console.Lines()[0])[1], "panic");
  EXPECT_EQ(Console::Split(console.Lines()[1])[1], "fatal");
}

TEST(ConsoleTest, LineLayout) {
  Console console;
  console.logger->Debug("hidden");
  console.logger->Info("Initializing system tray...");
  console.logger->WithFields({{"id", FieldValue(std::int64_t{7})}, {"name", FieldValue(std::string("a\"b"))}})
      ->Warn("with fields");
  auto lines = console.Lines();
  // Three calls give two lines, since the default threshold of info drops the Debug entry.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kTime) + "\tinfo\tInitializing system tray\\.\\.\\."));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kTime) + "\twarn\twith fields\t" + R"(\{"id": 7, "name": "a\\"b"\})"));
  // getline returns the same last line with or without a newline after it, so the ending is
  // checked on the raw text.
  EXPECT_EQ(console.out.str().back(), '\n');
}

// A space goes only between two neighbours that are both not texts. In "x ", true, 2.5 the first
// space belongs to the literal, none is added before true, and one is added between true and 2.5.
// The f form follows its format string instead.
TEST(ConsoleTest, PrintJoining) {
  struct Case {
    std::string want;
    std::function<void(Logger&)> write;
  } cases[] = {
      {"1 2", [](Logger& l) { l.Info(1, 2); }},
      {"ab", [](Logger& l) { l.Info("a", "b"); }},
      {"a1b", [](Logger& l) { l.Info("a", 1, "b"); }},
      {"x true 2.5", [](Logger& l) { l.Info("x ", true, 2.5); }},
      {"target.jobboom", [](Logger& l) { l.Error("target.job", errors::New("boom")); }},
      {"n=3 s=x", [](Logger& l) { l.Errorf("n={} s={}", 3, "x"); }},
      {"", [](Logger& l) { l.Warn(); }},
  };
  for (const auto& c : cases) {
    Console console(Settings{.Level = "debug"});
    c.write(*console.logger);
    EXPECT_EQ(console.Message(), c.want);
  }
}

// The child's line ends with the escaped error field, while the parent's ends right after its
// message, so the field did not leak back.
TEST(ConsoleTest, WithErrorAddsFieldAndLeavesParent) {
  Console console;
  auto child = console.logger->WithError(errors::New("disk \"full\""));
  child->Error("x");
  console.logger->Error("y");
  auto lines = console.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\terror\tx\t{\"error\": \"disk \\\"full\\\"\"}"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\terror\ty"));
}

TEST(ConsoleTest, WithFieldsReplacesRepeatedKey) {
  Console console;
  console.logger->WithFields({{"k", FieldValue(std::string("a"))}})
      ->WithFields({{"k", FieldValue(std::string("b"))}, {"n", FieldValue(false)}})
      ->Info("m");
  // The expected ending starts at the message, so it covers the whole field column: "k" appears
  // once, with the later value, ahead of the new "n".
  EXPECT_THAT(console.Lines().at(0), ::testing::EndsWith("\tm\t{\"k\": \"b\", \"n\": false}"));
}

// POSIX TZ strings count hours west of UTC, so the sign is reversed: "MSK-3" is three hours ahead,
// turning 07:15:30 into 10:15:30 with +0300. A zero offset is written as Z, not +0000.
TEST(TimeTest, LocalWithNumericOffset) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2021-03-04T07:15:30.123Z"},
      {"MSK-3", "2021-03-04T10:15:30.123+0300"},
      {"EST5", "2021-03-04T02:15:30.123-0500"},
      {"IST-5:30", "2021-03-04T12:45:30.123+0530"},
  };
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1614842130) + std::chrono::milliseconds(123);
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library reread TZ before the time is formatted.
    tzset();
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
  // A TZ that was unset is unset again, since an empty value would select UTC instead of the
  // system's zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// On Linux, /dev/full can be opened but refuses writes as if the disk were full. Info returns
// nothing, so the loss shows up only in Flush, whose error names the file.
TEST(FlushTest, AFileThatCannotBeWrittenIsAFailure) {
  Settings s{.Level = "info", .Filename = "/dev/full"};
  Console console(s);
  console.logger->Info("lost");
  auto err = console.logger->Flush();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(errors::Text(err), ::testing::HasSubstr("/dev/full"));
  EXPECT_EQ(Console().logger->Flush(), nullptr);
}

// Compares pointers, so the default must be the very logger built last, not an equal one.
TEST(DefaultTest, IsLastBuilt) {
  ASSERT_NE(Default(), nullptr);
  Console first;
  Console second;
  EXPECT_EQ(Default(), second.logger);
}

TEST(FileTest, JsonLines) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id left. "sub" does not exist yet, so the logger has to create it.
  fs::path dir = fs::temp_directory_path() / ("kova-logger-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Settings s{.Level = "info", .Filename = (dir / "sub" / "server.log").string()};
  {
    Console console(s);
    console.logger->Info("plain");
    console.logger->WithFields({{"n", FieldValue(std::uint64_t{5})}, {"e", FieldValue(std::string("x\ny"))}})
        ->Error("tab\there");
    EXPECT_EQ(console.logger->Flush(), nullptr);
    EXPECT_EQ(console.Lines().size(), 2u);
  }
  std::ifstream in(dir / "sub" / "server.log");
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  // Exactly two lines are expected: the newline inside "x\ny" must be escaped, or it would split
  // the second entry.
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_THAT(first, MatchesRegex(std::string(R"(\{"level":"info","ts":")") + kTime + R"(","msg":"plain"\})"));
  // In the raw string, two backslashes match one in the file, so the tab is expected as the JSON
  // escape \t. The number 5 stands without quotes.
  EXPECT_THAT(second, MatchesRegex(std::string(R"(\{"level":"error","ts":")") + kTime +
                                   R"(","msg":"tab\\there","n":5,"e":"x\\ny"\})"));
  EXPECT_EQ((fs::status(dir / "sub" / "server.log").permissions() & fs::perms::others_read), fs::perms::none);
  fs::remove_all(dir);
}

// The entry written through the WithError child lands in the parent's list, in call order, and the
// parent's own later entry has no fields. Debug is below the Info threshold and is not recorded.
TEST(RecordingLoggerTest, RecordsWithFieldsIntoOneList) {
  auto rec = std::make_shared<RecordingLogger>(Level::Info);
  rec->Debug("no");
  rec->WithError(errors::New("e"))->Errorf("n={}", 1);
  rec->Warn("w");
  auto entries = rec->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "n=1");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].first, "error");
  EXPECT_TRUE(entries[1].fields.empty());
  EXPECT_EQ(rec->Count(Level::Error, "n="), 1u);
  EXPECT_EQ(rec->Messages(Level::Warn), std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace kova::logger
