// The Kova management server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/stdlog.h"
#include "pkg/logger/logger.h"
#include "pkg/service/service.h"
#include "pkg/system-tray/tray.h"

int main(int argc, char** argv) {
  using namespace kova;
  system_tray::BlockTraySignals();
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
  auto service = std::make_shared<service::Service>(argc > 0 ? argv[0] : "kova",
                                                    std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  auto tray = system_tray::NewSystemTray(
      logger, resetPasswordChan, killChan,
      [service](logger::LoggerPtr l, system_tray::BoolChan kill, system_tray::BoolChan reset) {
        service->Run(std::move(l), std::move(kill), std::move(reset));
      },
      {.openAddress = service::OpenAddress(env.Port)});
  tray->Run();
  service->Shutdown(std::chrono::seconds(20));
  logger->Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks may still run: end without tearing down shared state under them.
  std::_Exit(0);
}
