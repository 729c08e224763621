#pragma once
// A running mDNS responder: UDP port 5353 on one interface, answering for one service.
#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/mdns/zone.h"

namespace kova::mdns {

inline constexpr std::uint16_t kPort = 5353;

class Responder {
 public:
  virtual ~Responder() = default;
  // Stops answering and releases the sockets; a second call does nothing.
  virtual errors::error Shutdown() = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// Joins 224.0.0.251 and ff02::fb on the interface with index `ifindex` and answers every query
// straight back to its sender, on a thread of its own. Running when at least one group could be
// joined; an empty instance or service name and port 0 are refused.
errors::Result<ResponderPtr> StartResponder(Service service, int ifindex);

}  // namespace kova::mdns
