// The Kova management server.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/stdlog.h"
#include "pkg/logger/logger.h"
#include "pkg/service/flags.h"
#include "pkg/service/service.h"
#include "pkg/system-tray/tray.h"

namespace {

// The failure with which the service ended, read once the tray has quit.
class Outcome {
 public:
  // A later failure replaces an earlier one, so an error from the tray's own Run wins over one the
  // service stored before it. The lock covers the service callback and Run touching the value from
  // different threads.
  void Fail(kova::errors::error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  kova::errors::error Failure() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  kova::errors::error err_;
};

int Run(int argc, char** argv) {
  using namespace kova;
  // Comes before anything that may start a thread, because a new thread inherits the signal mask
  // of its creator.
  system_tray::BlockTraySignals();
  const std::string program = argc > 0 ? argv[0] : "kova";
  auto flags = service::ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // A parse error and a help request both print the usage to stderr and end with 2; only the error
  // adds its own line first.
  if (!flags || flags->help) {
    if (!flags) std::fprintf(stderr, "%s\n", errors::Text(flags.err()).c_str());
    std::fputs(service::Usage(program).c_str(), stderr);
    return 2;
  }
  // The logger is built from this configuration, so problems up to that point go through StdLog.
  if (auto err = config::Load()) {
    config::StdLog(config::ProcessingError(err));
    return 1;
  }
  const config::Configuration& env = config::Env();
  config::StdLog(config::String(env) + "\n");
  auto logger = logger::New(env.Logger);
  logger->Info("Initializing system tray...");

  system_tray::BoolChan resetPasswordChan;
  system_tray::BoolChan killChan;
  // The service and the outcome are shared pointers captured by value, so the callback keeps them
  // alive for as long as it exists.
  auto service = std::make_shared<service::Service>(*flags);
  auto outcome = std::make_shared<Outcome>();
  auto tray = system_tray::NewSystemTray(
      logger, resetPasswordChan, killChan,
      [service, outcome](logger::LoggerPtr l, const system_tray::BoolChan& kill, const system_tray::BoolChan& reset) {
        errors::error err;
        try {
          err = service->Run(std::move(l), kill, reset);
        } catch (const std::exception& e) {
          err = errors::New(std::string("the service failed: ") + e.what());
        }
        if (err) {
          // Stored before the kill signal is sent, because the tray may quit on that signal and
          // Run then reads the outcome.
          outcome->Fail(err);
          kill.Send(true);
        }
      },
      {.openAddress = service::OpenAddress(env.Port)});
  // Quit ends the process at once: the service's own shutdown is not waited for.
  if (auto err = tray->Run()) outcome->Fail(err);
  int status = 0;
  if (auto err = outcome->Failure()) {
    logger->Write(logger::Level::Fatal, errors::Text(err));
    status = 1;
  }
  // Logger and stdio are flushed by hand because _Exit runs no destructors and need not write out
  // buffered output.
  if (auto err = logger->Flush()) {
    config::StdLog(errors::Text(err));
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks may still run: end without tearing down shared state under them.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kova: %s\n", e.what());
    return 1;
  }
}
