#pragma once
// The set of mDNS responders: one per active interface, each announcing the service "kova" at
// the secure port and that interface's IPv4 address.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/mdns/responder.h"
#include "pkg/models/settings.h"

namespace kova::mdns {

inline constexpr const char* kServiceTag = "kova";
inline constexpr const char* kServiceText = "Kova Server";

// Starts one responder for `service` bound to `iface`.
using Starter = std::function<errors::Result<ResponderPtr>(const Service& service, const models::NetInterface& iface)>;
// The host name the operating system reports.
using HostNamer = std::function<errors::Result<std::string>()>;

errors::Result<std::string> OSHostName();
errors::Result<ResponderPtr> StartOn(const Service& service, const models::NetInterface& iface);

class MDNS {
 public:
  explicit MDNS(logger::LoggerPtr logger, Starter start = StartOn, HostNamer host = OSHostName)
      : logger_(std::move(logger)), start_(std::move(start)), host_(std::move(host)) {}

  // Brings the responders in line with `list`: new interfaces get one, an interface whose address
  // changed gets a new one, vanished interfaces lose theirs. An interface whose responder failed
  // to start is tried again by the next call. One interface's failure does not stop the others;
  // the failures are returned together.
  errors::error Actualize(const std::vector<models::InterfaceDescription>& list);
  // Stops every responder; the first failure is returned.
  errors::error Shutdown();

 private:
  struct mdnsServerInfo {
    ResponderPtr server;  // null when the last start failed
    shared::record::Bytes ip;
  };

  errors::error createServer(const std::string& host, std::uint16_t port, const models::InterfaceDescription& d,
                             mdnsServerInfo& info);

  std::mutex mu_;
  std::map<std::string, mdnsServerInfo> servers_;
  logger::LoggerPtr logger_;
  Starter start_;
  HostNamer host_;
};

// The dotted-decimal text of a 4-byte address; empty for any other length.
std::string IPv4Text(const shared::record::Bytes& ip);

}  // namespace kova::mdns
