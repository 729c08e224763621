/*
 * Keeps a map of running responders, keyed by interface name, in step with the interface list it
 * is handed. Actualize reads the host name and port first, so a failure there leaves the map
 * untouched; it then walks the list to start or replace responders, and last walks the map to drop
 * entries the list no longer has. Actualize and Shutdown hold the same mutex for their whole run.
 */
#include "pkg/mdns/mdns.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "pkg/config/config.h"

namespace kova::mdns {
namespace {

errors::Result<std::uint16_t> SecurePort() {
  const std::string& text = config::Env().PortSecure;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The check on end refuses trailing text: "5001x" parses as 5001 but stops before the x. Port 0
  // passes here and is refused later by StartResponder.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return errors::error(errors::New(fmt::format("PortSecure \"{}\" is not a port number", text)));
  }
  return static_cast<std::uint16_t>(port);
}

void Collect(errors::ErrorsRef& list, const errors::error& err) {
  if (err) list = errors::Append(list, err);
}

}  // namespace

std::string IPv4Text(const shared::record::Bytes& ip) {
  if (ip.size() != 4) return {};
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

errors::Result<std::string> OSHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even when it fills the
  // buffer.
  if (::gethostname(name, sizeof name - 1) != 0) {
    const std::error_code code(errno, std::generic_category());
    return errors::System("hostname", code);
  }
  return std::string(name);
}

errors::Result<ResponderPtr> StartOn(const Service& service, const models::NetInterface& iface) {
  return StartResponder(service, iface.Index);
}

// Records the address and clears the server before anything can fail, so a failed start leaves a
// null server behind.
errors::error MDNS::createServer(const std::string& host, std::uint16_t port, const models::InterfaceDescription& d,
                                 mdnsServerInfo& info) {
  info.ip = d.IP;
  info.server = nullptr;
  Service s{host, kServiceTag, "local.", host + ".", port, {}, {kServiceText}};
  // Guards the copy below, which writes into a four-byte array.
  if (d.IP.size() != 4) return errors::New("mdns: interface " + d.Iface.Name + " has no IPv4 address");
  std::copy(d.IP.begin(), d.IP.end(), s.ip.begin());
  auto server = start_(s, d.Iface);
  if (!server) return server.err();
  info.server = *server;
  return nullptr;
}

errors::error MDNS::Actualize(const std::vector<models::InterfaceDescription>& list) {
  std::lock_guard lock(mu_);
  auto host = host_();
  if (!host) return host.err();
  auto port = SecurePort();
  if (!port) return port.err();
  errors::ErrorsRef failures;
  for (const auto& d : list) {
    auto it = servers_.find(d.Iface.Name);
    bool known = it != servers_.end();
    // A null server falls through even when the address matches, which is how a failed start gets
    // its retry.
    if (known && it->second.server && it->second.ip == d.IP) continue;
    if (known && it->second.server) {
      // The old responder stops before its successor starts. If stopping fails, the entry keeps
      // its old address, so the next call sees the difference and tries again.
      if (auto err = it->second.server->Shutdown()) {
        Collect(failures, err);
        continue;
      }
    }
    mdnsServerInfo& info = servers_[d.Iface.Name];
    // Has to be worked out before createServer overwrites info.ip.
    bool restarted = known && info.ip != d.IP;
    if (auto err = createServer(*host, *port, d, info)) {
      Collect(failures, err);
      continue;
    }
    logger_->Infof("mDNS server {} with service tag {} on interface {} to {}:{}",
                   restarted ? "re-initialized" : "initialized", kServiceTag, d.Iface.Name, IPv4Text(d.IP), *port);
  }
  for (auto it = servers_.begin(); it != servers_.end();) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.Iface.Name == it->first; });
    if (listed) {
      ++it;
      continue;
    }
    if (it->second.server) {
      if (auto err = it->second.server->Shutdown()) {
        Collect(failures, err);
        // The entry stays, so the next call tries to stop it again.
        ++it;
        continue;
      }
    }
    logger_->Infof("mDNS server on interface {} was shutdown. Interface no longer exists", it->first);
    it = servers_.erase(it);
  }
  return errors::ErrorOrNil(failures);
}

errors::error MDNS::Shutdown() {
  std::lock_guard lock(mu_);
  errors::error first;
  for (auto& [name, info] : servers_) {
    if (!info.server) continue;
    auto err = info.server->Shutdown();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace kova::mdns
