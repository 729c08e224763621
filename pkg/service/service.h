#pragma once
// The whole life of the server: start-up in a fixed order, serving plain HTTP, and shutdown.
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/service/flags.h"
#include "pkg/system-tray/chan.h"

namespace kova::service {

// "http://<host>:<port>", the address opened at start.
std::string BrowserAddress(const std::string& host, const std::string& port);
// "http://localhost:<port>", the address of the tray's "Open Kova".
std::string OpenAddress(const std::string& port);

class Service {
 public:
  explicit Service(Flags flags) : flags_(flags) {}

  // Binds the plain port first: when it is taken, sends the kill order and returns before any
  // database is reached. Otherwise starts every part and serves until the plain listener stops,
  // then disconnects the databases. Gives the failure that must end the process: a start-up step
  // that failed, or the databases that could not be disconnected. The service never ends the
  // process itself.
  errors::error Run(logger::LoggerPtr logger, const system_tray::Chan<bool>& killGUIChan,
                    const system_tray::Chan<bool>& resetPasswordChan) const;

 private:
  Flags flags_;
};

}  // namespace kova::service
