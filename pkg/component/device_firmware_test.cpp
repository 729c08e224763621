// Firmware uploads to a simulated terminal: the checksum rule, the progress events and the end event.
#include "pkg/component/device_firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/component/fixture_test.h"
#include "pkg/component/websocket_testing.h"

namespace kova::component {
namespace {

TEST(FirmwareProgressData, ProgressIsAPercentageWithTwoDecimals) {
  struct Case {
    std::int64_t current, total;
    double progress;
  };
  // The first row guards the division by a zero total. 1 of 200000 is 0.0005 percent and rounds to
  // 0, and 11 of 10 shows that a count past the total is not capped.
  for (const auto& c : std::vector<Case>{{5, 0, 0},
                                         {0, 7, 0},
                                         {1, 3, 33.33},
                                         {2, 3, 66.67},
                                         {1, 8, 12.5},
                                         {1, 200000, 0},
                                         {10, 10, 100},
                                         {11, 10, 110}}) {
    FirmwareProgressData p("d1");
    p.SetTotal(c.total);
    p.SetCurrent(c.current);
    auto d = p.GetDetails();
    EXPECT_DOUBLE_EQ(d.Progress, c.progress) << c.current << "/" << c.total;
    EXPECT_EQ(d.DeviceID, "d1");
    EXPECT_EQ(d.Current, c.current);
  }
  FirmwareProgressData p("d1");
  // Nothing has closed the progress, so the wait runs out and gives false.
  EXPECT_FALSE(p.WaitClosed(std::chrono::milliseconds(1)));
  p.Close();
  p.Close();
  // Even a span of zero gives true here, because the flag is tested before the time-out counts.
  EXPECT_TRUE(p.IsClosed() && p.WaitClosed(std::chrono::milliseconds(0)));
}

class FirmwareTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 1});
    device_ = Activated(0);
    // The 5 ms interval, against the default of 300 ms, lets short test uploads produce progress
    // events while they run.
    firmware_ =
        NewDeviceFirmwareComponent(client_, websocket_, fleet_->log(), {.reportEvery = std::chrono::milliseconds(5)});
  }

  static FirmwareFile File(std::string data, std::string name = "fw.bin") {
    // Taken before `data` is moved into the opener below; a moved-from string need not keep its
    // length.
    auto size = static_cast<std::int64_t>(data.size());
    return {[data = std::move(data)] {
              return errors::Result<transport::http::ReaderPtr>(transport::http::StringReader(data));
            },
            std::move(name), [size] { return std::optional<std::int64_t>(size); }};
  }

  // Keeps the order in which events were recorded, so back() is the latest. Events pile up over
  // the uploads of one test, which matters wherever a test calls UpdateFirmware more than once.
  std::vector<boost::json::object> Pushed(std::string_view event) {
    std::vector<boost::json::object> out;
    for (const auto& p : websocket_->Events()) {
      if (p.event == event) out.push_back(boost::json::parse(p.payload).as_object());
    }
    return out;
  }

  models::Device device_;
  std::shared_ptr<testing::PushRecorder> websocket_ = std::make_shared<testing::PushRecorder>();
  DeviceFirmwareComponentPtr firmware_;
};

TEST_F(FirmwareTest, ProgressEndsAtTheWholeFileThenTheEndEvent) {
  // At 6 MiB the upload should outlast a reporting interval, giving at least one event on the way
  // besides the closing one.
  std::string image(6 * 1024 * 1024, 'f');
  ASSERT_EQ(firmware_->UpdateFirmware(ctx_, device_, File(image)), nullptr);

  auto progress = Pushed("deviceUpdateFirmwareProgress");
  ASSERT_GE(progress.size(), 2u) << "reported while the upload ran";
  const auto total = static_cast<std::int64_t>(image.size());
  for (const auto& p : progress) {
    EXPECT_EQ(p.at("total").as_int64(), total);
    EXPECT_EQ(p.at("deviceId").as_string(), device_.ID);
  }
  EXPECT_EQ(progress.back().at("current").as_int64(), total);
  EXPECT_EQ(progress.back().at("progress").to_number<double>(), 100.0);
  auto all = websocket_->Events();
  EXPECT_EQ(all.back().event, "deviceFirmwareUpdateEnd") << "the last progress comes before the end";
  EXPECT_EQ(boost::json::parse(all.back().payload),
            boost::json::parse(R"({"deviceId":")" + device_.ID + R"(","ok":true})"));
  auto got = State(0).at("firmware").as_array();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("size").as_int64(), static_cast<std::int64_t>(image.size()));
  EXPECT_EQ(got[0].at("checksum").as_string(), "") << "1.1.7 and later get no checksum";
}

// A file still arriving: read a piece at a time, `pieces` of 1000 bytes, `pause` before each.
struct Arriving final : transport::http::Reader {
  // Shared with the size function of the file, which may be called on the reporter's thread while
  // another thread reads; hence the atomic.
  std::shared_ptr<std::atomic<bool>> whole;
  int left;
  std::chrono::milliseconds pause;
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (left == 0) {
      // Set before the end is returned, so whoever sees the end can already get the final size.
      // The read that delivers the last piece does not set it; the next one, which returns zero,
      // does.
      whole->store(true);
      return std::size_t{0};
    }
    --left;
    std::this_thread::sleep_for(pause);
    // A piece is at most 1000 bytes however large the buffer. A smaller buffer would shorten the
    // piece while still using it up, so the size of `pieces` * 1000 holds only for readers that
    // offer 1000 bytes or more.
    size = std::min<std::size_t>(size, 1000);
    std::fill_n(buf, size, 'a');
    return size;
  }
};

// The file, whose size is known from the start when `declared`, else once it has arrived whole.
FirmwareFile ArrivingFile(int pieces, std::chrono::milliseconds pause, bool declared) {
  // One flag serves all readers of this file. Each open starts again with the full number of
  // pieces, but the size stays known once one reader has reached the end.
  auto whole = std::make_shared<std::atomic<bool>>(false);
  return {[whole, pieces, pause] {
            auto r = std::make_shared<Arriving>();
            r->whole = whole;
            r->left = pieces;
            r->pause = pause;
            return errors::Result<transport::http::ReaderPtr>(r);
          },
          "fw.bin",
          [whole, pieces, declared] {
            return declared || whole->load() ? std::optional<std::int64_t>(pieces * 1000) : std::nullopt;
          }};
}

TEST_F(FirmwareTest, AFileStillArrivingGetsItsTotalOnceWhole) {
  // 40 pieces with 2 ms before each take at least 80 ms, so the 5 ms reporter ticks many times
  // with no size and must stay silent. The event expected below comes from its pass after the
  // close, when the size is there.
  ASSERT_EQ(firmware_->UpdateFirmware(ctx_, device_, ArrivingFile(40, std::chrono::milliseconds(2), false)), nullptr);

  const std::int64_t total = 40 * 1000;
  auto progress = Pushed("deviceUpdateFirmwareProgress");
  ASSERT_FALSE(progress.empty()) << "the last progress comes once the size is known";
  for (const auto& p : progress) EXPECT_EQ(p.at("total").as_int64(), total) << "no progress without a total";
  EXPECT_EQ(progress.back().at("current").as_int64(), total);
  EXPECT_EQ(State(0).at("firmware").as_array().at(0).at("size").as_int64(), 40 * 1000);
}

// The time-out covers the exchange with the terminal, not the time the file takes to arrive; a
// terminal that stops taking the file, or answers too late, still ends the upload.
TEST_F(FirmwareTest, LimitsCoverTheTerminalNotTheArrivingFile) {
  using std::chrono::milliseconds;
  // The limits are cut to 1 s and 500 ms so that each can be passed within a test. The stall limit
  // is the shorter one, so a terminal that takes nothing meets it before the time-out.
  auto firmware = NewDeviceFirmwareComponent(
      client_, websocket_, fleet_->log(),
      {.reportEvery = milliseconds(5), .timeout = milliseconds(1000), .stall = milliseconds(500)});
  // The first file needs 40 * 50 ms = 2 s, twice the time-out, yet must succeed. The second is 32
  // MiB because a small body could fit in the socket buffers and seem taken. The third is taken
  // quickly but its answer comes after 3 s, past the 1 s limit.
  const struct {
    const char* name;
    const char* faults;
    FirmwareFile file;
    std::string failure;  // empty: sent
  } cases[] = {
      {"a file arriving for longer than the time-out", "{}", ArrivingFile(40, milliseconds(50), true), ""},
      {"a terminal that takes no byte of it", R"({"offline":"hang"})", File(std::string(32 << 20, 'h')),
       "took no byte"},
      {"a terminal that answers after the time-out", R"({"delayMs":3000})", File("small"), "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(0, c.faults);
    // Events of earlier cases are still recorded, so their number is noted here and that many are
    // dropped after the upload.
    const auto before = Pushed("deviceUpdateFirmwareProgress").size();
    auto err = firmware->UpdateFirmware(ctx_, device_, c.file);
    // Cleared before the checks, so that a case that leaves the loop body early does not pass its
    // fault on to the next.
    Faults(0, "{}");
    auto progress = Pushed("deviceUpdateFirmwareProgress");
    progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(before));
    if (!c.failure.empty()) {
      EXPECT_NE(errors::Text(err).find(c.failure), std::string::npos) << errors::Text(err);
      continue;
    }
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    ASSERT_FALSE(progress.empty());
    // A first event below 40000 bytes proves that reporting began before the file was whole; the
    // closing event alone would show all of it.
    EXPECT_LT(progress.front().at("current").as_int64(), 40 * 1000) << "progress is shown while the file arrives";
    EXPECT_EQ(progress.front().at("total").as_int64(), 40 * 1000);
    EXPECT_EQ(progress.back().at("progress").to_number<double>(), 100.0);
  }
}

TEST_F(FirmwareTest, TerminalsBelowTheChecksumVersionGetTheDigest) {
  // An empty version and one that does not parse count as below the threshold, just like 1.1.6.
  for (const char* version : {"1.1.6", "", "not a version"}) {
    auto old = device_;
    old.SoftwareVersion = version;
    ASSERT_EQ(firmware_->UpdateFirmware(ctx_, old, File("image bytes")), nullptr) << version;
  }
  const auto state = State(0);
  for (const auto& got : state.at("firmware").as_array()) {
    EXPECT_EQ(got.at("checksum"), got.at("sha256"));
    // The expected text contains both + and =, so it also pins the standard padded alphabet, which
    // comparing the two fields with each other would not.
    EXPECT_EQ(got.at("sha256").as_string(), "3nAwI0STqL6oRNvh2GduaKLBpLAUxyHwQloitt9m+uw=");
  }
}

TEST_F(FirmwareTest, FailuresEndWithAFailedEndEvent) {
  auto offline = device_;
  offline.Availability = std::string(models::kAvailabilityOffline);
  auto err = firmware_->UpdateFirmware(ctx_, offline, File("abc"));
  EXPECT_TRUE(errors::IsCause(err, {errors::cause::DeviceOffline})) << errors::Text(err);
  // The reporter may tick while the failure is found, but never shows bytes sent.
  for (const auto& p : Pushed("deviceUpdateFirmwareProgress")) EXPECT_EQ(p.at("current").as_int64(), 0);
  auto end = Pushed("deviceFirmwareUpdateEnd");
  // Exactly one end event, even though the upload failed.
  ASSERT_EQ(end.size(), 1u);
  EXPECT_FALSE(end[0].at("ok").as_bool());

  Faults(0, R"({"rules":[{"path":"/v1/software","status":500}]})");
  err = firmware_->UpdateFirmware(ctx_, device_, File("abc"));
  EXPECT_TRUE(errors::IsCause(err, {errors::cause::DeviceNotRespond})) << errors::Text(err);
  // The first upload's end event is still recorded, so the latest one is checked.
  EXPECT_FALSE(Pushed("deviceFirmwareUpdateEnd").back().at("ok").as_bool());

  // A file that cannot be read for its checksum: nothing is sent, not even an end event.
  auto old = device_;
  // The old version makes the checksum necessary, so the opener fails there. With a later version
  // it would fail inside the upload instead, and a failed end event would follow.
  old.SoftwareVersion = "1.0.0";
  auto pushed = websocket_->Events().size();
  FirmwareFile broken{[] { return errors::Result<transport::http::ReaderPtr>(errors::New("gone")); }, "fw.bin",
                      [] { return std::optional<std::int64_t>(3); }};
  EXPECT_TRUE(firmware_->UpdateFirmware(ctx_, old, broken));
  EXPECT_EQ(websocket_->Events().size(), pushed);
}

}  // namespace
}  // namespace kova::component
