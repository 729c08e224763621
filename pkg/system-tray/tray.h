#pragma once
// The headless tray: the menu of the desktop tray (Open Kova, Reset Password, Quit) driven by
// signals. SIGUSR2 is "Open Kova", SIGUSR1 "Reset Password", SIGINT and SIGTERM "Quit".
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/system-tray/chan.h"

namespace kova::system_tray {

using BoolChan = Chan<bool>;

// Runs the service on a background task of its own; it may never return.
using ServiceStarter = std::function<void(logger::LoggerPtr logger, BoolChan killGUIChan, BoolChan resetPasswordChan)>;
using BrowserOpener = std::function<errors::error(const std::string& url)>;

enum class MenuItem { Open, ResetPassword, Quit };

class SystemTray {
 public:
  virtual ~SystemTray() = default;
  // Shows the tray and blocks until it has quit; fails at once when its threads (or the
  // service's) cannot be started.
  virtual errors::error Run() = 0;
  // Sends the kill order, as the service does.
  virtual void Stop() = 0;
  // A click on a menu item. Open and Reset Password reach only a menu loop that is waiting at
  // that moment (false: dropped); Quit always quits.
  virtual bool Click(MenuItem item) = 0;
};
using SystemTrayPtr = std::shared_ptr<SystemTray>;

struct TrayOptions {
  std::string openAddress = "http://localhost:5000";
  BrowserOpener opener;  // OpenBrowser when empty
  bool signals = true;   // menu clicks from signals (blocked beforehand with BlockTraySignals)
};

SystemTrayPtr NewSystemTray(logger::LoggerPtr logger, BoolChan resetPasswordChan, BoolChan killChan,
                            ServiceStarter start, TrayOptions options = {});

// Blocks the tray's signals in the calling thread, and so in every thread started after it;
// call it first in main.
void BlockTraySignals();

}  // namespace kova::system_tray
