/*
 * Pairs each non-loopback interface that is up with its first IPv4 address. One getifaddrs list is
 * walked in two stages: link entries give index, hardware address and flags, then IPv4 entries are
 * matched to them by name. An interface without IPv4 is left out.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/interface-watcher/watcher.h"

namespace kova::interface_watcher {
namespace {

// The flag bits stored with an interface: up, broadcast, loopback, point-to-point, multicast.
int StoredFlags(unsigned os) {
  // The stored bits differ from the system's (loopback is 8 there, 4 here), hence the translation.
  // Up, broadcast, multicast and running give 1 + 2 + 16 + 32 = 51.
  int f = 0;
  if (os & IFF_UP) f |= 1;
  if (os & IFF_BROADCAST) f |= 2;
  if (os & IFF_LOOPBACK) f |= 4;
  if (os & IFF_POINTOPOINT) f |= 8;
  if (os & IFF_MULTICAST) f |= 16;
  if (os & IFF_RUNNING) f |= 32;
  return f;
}

int MTU(const char* name) {
  // The socket only carries the ioctl; a failure of either gives 0, not an error.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &r) == 0 ? r.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

struct FreeAddrs {
  void operator()(ifaddrs* a) const { ::freeifaddrs(a); }
};

}  // namespace

errors::Result<Descriptions> getLocalAddresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    const std::error_code code(errno, std::generic_category());
    return errors::System("getifaddrs", code);
  }
  std::unique_ptr<ifaddrs, FreeAddrs> all(raw);
  // The interfaces, from their link entries, in the system's order.
  std::vector<models::NetInterface> ifaces;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    models::NetInterface i;
    i.Index = ll->sll_ifindex;
    i.Name = a->ifa_name;
    i.MTU = MTU(a->ifa_name);
    // The reported length may exceed the eight bytes sll_addr holds, so it is capped.
    i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
    i.Flags = StoredFlags(a->ifa_flags);
    ifaces.push_back(std::move(i));
  }
  Descriptions out;
  for (const auto& i : ifaces) {
    for (ifaddrs* a = raw; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || i.Name != a->ifa_name) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // Network byte order means the four bytes already lie in the order they are written in
      // dotted form.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
      out.push_back({shared::record::Bytes(b, b + 4), i});
      break;
    }
  }
  return out;
}

}  // namespace kova::interface_watcher
