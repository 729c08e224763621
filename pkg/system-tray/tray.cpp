#include "pkg/system-tray/tray.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/background/background.h"
#include "pkg/system-tray/browser.h"

namespace kova::system_tray {

namespace {

sigset_t TraySignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// What the tray's tasks share; it outlives the tray object while they run.
struct State {
  logger::LoggerPtr logger;
  BoolChan resetPasswordChan;
  BoolChan killChan;
  TrayOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  std::optional<MenuItem> pending;
  bool quit = false;

  void RequestQuit() {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  }

  bool Click(MenuItem item) {
    if (item == MenuItem::Quit) {
      logger->Info("Quit: shutting down Kova");
      RequestQuit();
      return true;
    }
    std::lock_guard lock(mu);
    if (!waiting || pending) {
      logger->Info("The tray menu is busy, click dropped");
      return false;
    }
    pending = item;
    cv.notify_all();
    return true;
  }

  MenuItem NextClick() {
    std::unique_lock lock(mu);
    waiting = true;
    cv.wait(lock, [&] { return pending.has_value(); });
    waiting = false;
    MenuItem item = *pending;
    pending.reset();
    return item;
  }

  void DrawControls() {
    logger->Info("Tray ready: SIGUSR2 opens Kova, SIGUSR1 resets the admin password, SIGINT or SIGTERM quits");
    for (;;) {
      switch (NextClick()) {
        case MenuItem::Open:
          logger->Infof("Open Kova: {}", options.openAddress);
          if (auto err = options.opener(options.openAddress)) logger->Error(err);
          break;
        case MenuItem::ResetPassword:
          logger->Info("Reset Password: requesting a password reset for the admin user");
          resetPasswordChan.Send(true);
          break;
        case MenuItem::Quit: break;
      }
    }
  }

  void WatchSignals() {
    const sigset_t set = TraySignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      logger->Infof("Received signal {}", sig);
      Click(sig == SIGUSR2 ? MenuItem::Open : sig == SIGUSR1 ? MenuItem::ResetPassword : MenuItem::Quit);
    }
  }
};

class systemTray final : public SystemTray {
 public:
  systemTray(std::shared_ptr<State> state, ServiceStarter start) : state_(std::move(state)), start_(std::move(start)) {}

  errors::error Run() override {
    auto s = state_;
    auto start = start_;
    if (auto err =
            background::Detach("the service", [s, start] { start(s->logger, s->killChan, s->resetPasswordChan); })) {
      return err;
    }
    if (auto err = background::Detach("the tray's controls", [s] { s->DrawControls(); })) return err;
    if (auto err = background::Detach("the tray's quit watch", [s] {
          s->killChan.Recv();
          s->logger->Info("Quit ordered by the service");
          s->RequestQuit();
        })) {
      return err;
    }
    if (s->options.signals) {
      if (auto err = background::Detach("the tray's signal watch", [s] { s->WatchSignals(); })) return err;
    }

    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->quit; });
    s->logger->Debug("onExit fired");
    return nullptr;
  }

  void Stop() override { state_->killChan.Send(true); }
  bool Click(MenuItem item) override { return state_->Click(item); }

 private:
  std::shared_ptr<State> state_;
  ServiceStarter start_;
};

}  // namespace

SystemTrayPtr NewSystemTray(logger::LoggerPtr logger, BoolChan resetPasswordChan, BoolChan killChan,
                            ServiceStarter start, TrayOptions options) {
  auto s = std::make_shared<State>();
  if (!options.opener) {
    options.opener = [logger](const std::string& url) { return OpenBrowser(logger, url); };
  }
  s->logger = std::move(logger);
  s->resetPasswordChan = std::move(resetPasswordChan);
  s->killChan = std::move(killChan);
  s->options = std::move(options);
  return std::make_shared<systemTray>(std::move(s), std::move(start));
}

void BlockTraySignals() {
  const sigset_t set = TraySignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace kova::system_tray
