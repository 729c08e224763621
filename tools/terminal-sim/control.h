#pragma once
// The loopback control API over all simulated terminals of the process.
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "tools/terminal-sim/device.h"
#include "tools/terminal-sim/poster.h"
#include "tools/terminal-sim/sender.h"

namespace kova::tools::terminalsim {

class Control {
 public:
  // `server` is the server's secure "host:port" used by check-ins; it may be empty. The terminals'
  // planned capture results go out through `sender` too.
  Control(std::vector<DevicePtr> devices, SenderPtr sender, std::string server, logger::LoggerPtr logger);

  Response Handle(const Request& request);
  const std::vector<DevicePtr>& devices() const { return devices_; }
  void SetAddress(std::string hostPort) { address_ = std::move(hostPort); }
  // {"id", "serialNumber", "address", "control"} of terminal `index`, as one JSON line.
  std::string Listing(std::size_t index) const;

 private:
  Response Trigger(Device& device, const std::string& name, const std::string& body);
  DevicePtr Find(const std::string& ref) const;

  std::vector<DevicePtr> devices_;
  SenderPtr sender_;
  std::string server_;
  logger::LoggerPtr logger_;
  std::string address_;
  std::shared_ptr<Poster> poster_;
};

}  // namespace kova::tools::terminalsim
