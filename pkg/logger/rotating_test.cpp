/*
 * Checks backup names directly, and checks rotation, compression, pruning and appending through a
 * real logger writing to a temporary directory. The fixture's Make sets a 1 MiB limit and sends
 * console lines to a string stream, Fill writes enough entries to cross that limit, and the tests
 * then look at the files left on disk. Cleanup runs on the sink's own thread, so tests that depend
 * on it poll with AwaitBackups instead of listing the directory once.
 */
#include "pkg/logger/rotating.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "pkg/logger/structured.h"

namespace kova::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and neighbouring tests out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("kova-rotate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  LoggerPtr Make(Settings s) {
    s.Filename = (dir_ / "server.log").string();
    s.MaxSize = 1;
    return NewWithConsole(s, std::make_shared<spdlog::sinks::ostream_sink_mt>(console_));
  }
  // Writes about `kib` KiB of entries.
  static void Fill(Logger& logger, int kib) {
    std::string payload(1000, 'x');
    for (int i = 0; i < kib; ++i) logger.Info(payload);
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "server.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Polls until the backups match `done` (the cleanup runs in the background).
  std::vector<std::string> AwaitBackups(const std::function<bool(const std::vector<std::string>&)>& done) const {
    // Gives up after 500 waits of 10 ms, about five seconds, and returns the last listing so that
    // the caller's assertion can show it.
    for (int i = 0; i < 500; ++i) {
      auto names = Backups();
      if (done(names)) return names;
      std::this_thread::sleep_for(10ms);
    }
    return Backups();
  }

  fs::path dir_;
  std::ostringstream console_;
};

bool AllEndWith(const std::vector<std::string>& names, const std::string& suffix, std::size_t count) {
  // The exact count also stops an empty list from passing.
  if (names.size() != count) return false;
  for (const auto& n : names) {
    if (!n.ends_with(suffix)) return false;
  }
  return true;
}

const std::regex kBackup(R"(server-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");

TEST(BackupNameTest, UtcTimeWithHyphens) {
  auto t = std::chrono::system_clock::from_time_t(1614842130) + 123ms;
  EXPECT_EQ(BackupName("/var/log/server.log", t), "/var/log/server-2021-03-04T07-15-30.123.log");
  EXPECT_EQ(BackupName("server", t), "server-2021-03-04T07-15-30.123");
  EXPECT_EQ(BackupName("a/b.c.txt", t), "a/b.c-2021-03-04T07-15-30.123.txt");
}

TEST_F(RotationTest, RotatesPastMaxSizeWithoutCompression) {
  auto logger = Make({.Compress = false});
  // Each entry takes about 1060 bytes with its JSON around the payload, so 1100 of them come to
  // some 1.17 million bytes against a limit of 1,048,576: one rotation.
  Fill(*logger, 1100);
  // Pushes buffered lines to disk, so that the size and line count of the current file read below
  // are complete.
  ASSERT_EQ(logger->Flush(), nullptr);
  auto names = AwaitBackups([](const auto& n) { return n.size() == 1; });
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kBackup)) << names[0];
  EXPECT_FALSE(names[0].ends_with(".gz"));
  auto backup = fs::file_size(dir_ / names[0]);
  auto current = fs::file_size(dir_ / "server.log");
  EXPECT_LE(backup, 1u << 20);
  // Rotation waits until the next entry does not fit, so the unused space is less than one entry.
  EXPECT_GT(backup, (1u << 20) - 2000);
  auto lines = [](const fs::path& p) {
    std::ifstream in(p);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  // The sum shows that no entry was lost or written twice at the switch between files.
  EXPECT_EQ(lines(dir_ / names[0]) + lines(dir_ / "server.log"), 1100);
  EXPECT_GT(current, 0u);
}

TEST_F(RotationTest, CompressesBackups) {
  auto logger = Make({.Compress = true});
  Fill(*logger, 1100);
  // While compression runs, the plain file and its .gz exist side by side; a single .gz name means
  // the source has been removed and the copy is complete.
  auto names = AwaitBackups([](const auto& n) { return AllEndWith(n, ".gz", 1); });
  ASSERT_TRUE(AllEndWith(names, ".gz", 1)) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::regex_match(names[0], kBackup));
  gzFile in = gzopen((dir_ / names[0]).c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string text(4096, '\0');
  int n = gzread(in, text.data(), static_cast<unsigned>(text.size()));
  gzclose(in);
  ASSERT_GT(n, 0);
  EXPECT_EQ(text.rfind(R"({"level":"info","ts":")", 0), 0u);
}

TEST_F(RotationTest, KeepsNewestBackups) {
  auto logger = Make({.MaxBackups = 1, .Compress = false});
  // About 3.5 million bytes cause three rotations, all done when Fill returns, so a count of one
  // can only come from pruning.
  Fill(*logger, 3300);
  auto names = AwaitBackups([](const auto& n) { return n.size() == 1; });
  EXPECT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
}

TEST_F(RotationTest, RemovesBackupsOlderThanMaxAge) {
  // These files are new on disk, so only the time in their names can make them old. The last one
  // has another prefix and must survive.
  std::ofstream(dir_ / "server-2001-01-01T00-00-00.000.log") << "old\n";
  std::ofstream(dir_ / "server-2001-01-02T00-00-00.000.log.gz") << "old\n";
  std::ofstream(dir_ / "unrelated-2001-01-01T00-00-00.000.log") << "keep\n";
  auto logger = Make({.MaxAge = 1, .Compress = false});
  // Pruning starts only after a rotation, so the file has to be filled past its limit first.
  Fill(*logger, 1100);
  auto names = AwaitBackups([](const auto& n) { return n.size() == 2; });
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::regex_match(names[0], kBackup));
  EXPECT_EQ(names[1], "unrelated-2001-01-01T00-00-00.000.log");
}

TEST_F(RotationTest, AppendsToExistingFileThatFits) {
  std::ofstream(dir_ / "server.log") << "earlier\n";
  auto logger = Make({.Compress = false});
  logger->Info("later");
  ASSERT_EQ(logger->Flush(), nullptr);
  std::ifstream in(dir_ / "server.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier");
  EXPECT_NE(second.find("\"msg\":\"later\""), std::string::npos);
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotationTest, RefusesEntryLargerThanMaxSize) {
  auto logger = Make({.Compress = false});
  // The message alone is one byte over the limit. The file sink refuses it before opening
  // anything, while the console still gets it, as the size check below shows.
  logger->Info(std::string((1 << 20) + 1, 'y'));
  logger->Info("small");
  ASSERT_EQ(logger->Flush(), nullptr);
  EXPECT_GT(console_.str().size(), 1u << 20);
  std::ifstream in(dir_ / "server.log");
  std::string line, extra;
  std::getline(in, line);
  EXPECT_NE(line.find("\"msg\":\"small\""), std::string::npos);
  EXPECT_FALSE(std::getline(in, extra));
}

}  // namespace
}  // namespace kova::logger
