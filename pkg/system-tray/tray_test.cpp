#include "pkg/system-tray/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logger/testing.h"
#include "pkg/system-tray/browser.h"

namespace kova::system_tray {
namespace {

using namespace std::chrono_literals;

// Polls `fn` until it holds, within a generous limit.
template <class F>
bool Eventually(F fn) {
  for (int i = 0; i < 1000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ChanTest, SendWaitsForTheReceiverAndEveryValueArrivesOnce) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(1);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "an unbuffered send must wait for a receiver";
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);

  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([ch, i] { ch.Send(i); });
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) got.push_back(ch.Recv());
  for (auto& t : senders) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

struct Fixture {
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  BoolChan reset;
  BoolChan kill;
  std::mutex mu;
  std::vector<std::string> opened;
  // Shared with the starter, which runs on a detached thread that may outlive the fixture.
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  SystemTrayPtr tray;
  std::future<void> running;

  explicit Fixture(ServiceStarter start = {}) {
    if (!start) start = [starts = starts](const logger::LoggerPtr&, const BoolChan&, const BoolChan&) { ++*starts; };
    TrayOptions options{.openAddress = "http://localhost:5000",
                        .opener =
                            [this](const std::string& url) {
                              std::lock_guard lock(mu);
                              opened.push_back(url);
                              return errors::error();
                            },
                        .signals = false};
    tray = NewSystemTray(log, reset, kill, std::move(start), options);
    running = std::async(std::launch::async, [this] { EXPECT_EQ(tray->Run(), nullptr); });
  }
  bool Ended() { return running.wait_for(5s) == std::future_status::ready; }
  void ClickUntilTaken(MenuItem item) {
    ASSERT_TRUE(Eventually([&] { return tray->Click(item); }));
  }
};

TEST(SystemTrayTest, MenuItemsReachTheServiceAndTheBrowser) {
  Fixture f;
  ASSERT_TRUE(Eventually([&] { return *f.starts == 1; }));

  f.ClickUntilTaken(MenuItem::Open);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(f.mu);
    return f.opened.size() == 1;
  }));
  EXPECT_EQ(f.opened[0], "http://localhost:5000");

  f.ClickUntilTaken(MenuItem::ResetPassword);
  EXPECT_TRUE(f.reset.Recv());
  // While the loop waits for the service to take a request, other clicks are dropped.
  f.ClickUntilTaken(MenuItem::ResetPassword);
  ASSERT_TRUE(Eventually([&] { return !f.tray->Click(MenuItem::Open); }));
  EXPECT_TRUE(f.reset.Recv());

  EXPECT_TRUE(f.tray->Click(MenuItem::Quit));
  EXPECT_TRUE(f.Ended());
  EXPECT_EQ(f.log->Count(logger::Level::Debug, "onExit fired"), 1u);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.opened.size(), 1u);
}

TEST(SystemTrayTest, KillOrderOfTheServiceQuitsTheTray) {
  Fixture f([](const logger::LoggerPtr&, const BoolChan& kill, const BoolChan&) { kill.Send(true); });
  EXPECT_TRUE(f.Ended());
  EXPECT_EQ(f.log->Count(logger::Level::Info, "Quit ordered by the service"), 1u);
}

TEST(SystemTrayTest, QuitIsTakenEvenWhileTheMenuIsBusy) {
  Fixture f;
  f.ClickUntilTaken(MenuItem::ResetPassword);  // nobody receives: the menu loop stays blocked
  EXPECT_TRUE(f.tray->Click(MenuItem::Quit));
  EXPECT_TRUE(f.Ended());
  EXPECT_TRUE(f.reset.Recv());  // let the blocked menu loop go
}

TEST(BrowserTest, FindsOnlyExecutablesOnThePath) {
  EXPECT_EQ(FindExecutable("sh", "/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(FindExecutable("no-such-program-kova", "/bin:/usr/bin"), "");
  EXPECT_EQ(FindExecutable("sh", ""), "");
}

TEST(BrowserTest, WithoutAnOpenerTheAddressIsLogged) {
  auto log = std::make_shared<logger::RecordingLogger>();
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto err = OpenBrowser(log, "http://localhost:5000/#/resetPassword/abc");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(log->Count(logger::Level::Info, "open http://localhost:5000/#/resetPassword/abc in a browser"), 1u);
}

TEST(BrowserTest, AFailingOpenerLogsTheAddress) {
  auto log = std::make_shared<logger::RecordingLogger>();
  char dir[] = "/tmp/kova-opener-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/xdg-open";
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\nexit 3\n", f);
  std::fclose(f);
  chmod(script.c_str(), 0700);
  auto err = OpenBrowserWith(log, "http://localhost:5000", script);
  EXPECT_EQ(err, nullptr);
  for (int i = 0; i < 200 && log->Count(logger::Level::Info, "open http://localhost:5000 in a browser") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log->Count(logger::Level::Info, "open http://localhost:5000 in a browser"), 1u);
  unlink(script.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kova::system_tray
