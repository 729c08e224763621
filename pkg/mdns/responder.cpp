/*
 * Answers mDNS queries on one interface from a background thread. StartResponder checks the
 * service, joins the IPv4 and IPv6 groups and hands both sockets plus an eventfd to udpResponder,
 * whose thread waits on all three with poll. Serve passes a datagram to Respond and sends the
 * resulting messages to its sender. Shutdown writes to the eventfd to end the loop, joins the
 * thread and then closes the sockets.
 */
#include "pkg/mdns/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace kova::mdns {
namespace {

// Call this right after the failing call, before anything else can change errno.
errors::error SystemError(const char* what) {
  const std::error_code code(errno, std::generic_category());
  return errors::System(what, code);
}

// Owns one descriptor, with -1 for none. A moved-from Fd holds -1, so the descriptor is closed
// once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap leaves the old descriptor with the source, whose destructor closes it. Assigning Fd()
  // therefore closes at the end of that statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool SetInt(int fd, int level, int name, int value) { return ::setsockopt(fd, level, name, &value, sizeof value) == 0; }

// A UDP socket on port 5353 of every address, sharing the port with other responders.
Fd Bound(int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return {};
  // Both options must be set before bind. Responders for several interfaces bind the same port on
  // every address, and without sharing the second bind would fail.
  if (!SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) || !SetInt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) return {};
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Keeps this socket to IPv6, so that IPv4 traffic is left to the separate IPv4 socket.
    if (!SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1)) return {};
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    a.sin6_addr = in6addr_any;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return bound == 0 ? std::move(fd) : Fd();
}

// Only the groups joined by this socket on its own interface reach it.
Fd JoinedV4(int ifindex) {
  Fd fd = Bound(AF_INET);
  // Linux by default also delivers datagrams for groups that other sockets have joined, so one
  // query could be answered by the responders of several interfaces.
  if (!fd.ok() || !SetInt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0)) return {};
  ip_mreqn m{};
  ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = ifindex;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return {};
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return {};
  return fd;
}

Fd JoinedV6(int ifindex) {
  Fd fd = Bound(AF_INET6);
  if (!fd.ok() || !SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)) return {};
  ipv6_mreq m{};
  ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
  m.ipv6mr_interface = static_cast<unsigned>(ifindex);
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) return {};
  if (!SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex)) return {};
  return fd;
}

class udpResponder final : public Responder {
 public:
  udpResponder(Service s, Fd v4, Fd v6, Fd wake)
      : service_(std::move(s)), v4_(std::move(v4)), v6_(std::move(v6)), wake_(std::move(wake)) {
    // Started in the constructor body, when the sockets that Loop reads are already in place.
    thread_ = std::thread([this] { Loop(); });
  }
  ~udpResponder() override {
    if (auto err = Shutdown()) logger::Default()->Error("[mDNS] stopping the responder: ", err);
  }

  errors::error Shutdown() override {
    std::lock_guard lock(mu_);
    // A joinable thread doubles as the running flag; after the join a second call returns here.
    if (!thread_.joinable()) return nullptr;
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) != sizeof one) return SystemError("mdns: stop");
    // The join must come before the sockets are closed: Loop works with copied descriptor numbers,
    // which the system may hand out again after a close.
    thread_.join();
    v4_ = Fd();
    v6_ = Fd();
    return nullptr;
  }

 private:
  void Loop() {
    // A family that could not be joined has descriptor -1, which poll ignores.
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the sockets, so a stop wins over waiting datagrams.
      if (fds[0].revents != 0) return;
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & POLLIN) != 0) Serve(fds[i].fd);
      }
    }
  }

  void Serve(int fd) {
    std::uint8_t buf[9000];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // Linux may report a socket readable and then drop the datagram for a bad checksum. A blocking
    // read would then hold the thread where the eventfd cannot wake it.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    for (const auto& m : Respond(service_, buf, static_cast<std::size_t>(n))) {
      ::sendto(fd, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::mutex mu_;
  Service service_;
  Fd v4_;
  Fd v6_;
  Fd wake_;
  std::thread thread_;
};

}  // namespace

errors::Result<ResponderPtr> StartResponder(Service service, int ifindex) {
  if (service.instance.empty()) return errors::error(errors::New("mdns: missing service instance name"));
  if (service.service.empty()) return errors::error(errors::New("mdns: missing service name"));
  if (service.port == 0) return errors::error(errors::New("mdns: missing service port"));
  Fd v4 = JoinedV4(ifindex);
  Fd v6 = JoinedV6(ifindex);
  // One family may be missing, for example on an interface without IPv6.
  if (!v4.ok() && !v6.ok()) {
    return errors::error(
        errors::New("mdns: failed to join any multicast group on interface " + std::to_string(ifindex)));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.ok()) return SystemError("mdns: eventfd");
  // The std::thread constructor throws when no thread can be made; callers get that as an error
  // result.
  try {
    return ResponderPtr(
        std::make_shared<udpResponder>(std::move(service), std::move(v4), std::move(v6), std::move(wake)));
  } catch (const std::system_error& e) {
    return errors::error(errors::New(fmt::format("mdns: cannot start the responder: {}", e.code().message())));
  }
}

}  // namespace kova::mdns
