/*
 * Sends real queries over virtual interfaces in a private network namespace and checks what
 * running responders send back. Pair creates an interface, and Ask builds a query with ldns,
 * multicasts it and turns the replies into short text lines. In the query test the responders and
 * Ask run inside Namespace::Run, since sockets and interface indexes belong to the namespace of
 * the calling thread.
 */
#include "pkg/mdns/responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/mdns/ldns.h"

#include <gtest/gtest.h>

#include "pkg/mdns/testing.h"

namespace kova::mdns {
namespace {

using testing::Namespace;

// A veth pair whose first end has `address`/24.
bool Pair(Namespace& ns, const std::string& name, const std::string& address) {
  // For name "a" this makes a0, which carries the address, and its peer a1, which has none. Both
  // ends are brought up because a veth has no carrier while its peer is down. The first failing
  // command ends the chain.
  return ns.Ip("link add " + name + "0 type veth peer name " + name + "1") &&
         ns.Ip("addr add " + address + "/24 dev " + name + "0") && ns.Ip("link set " + name + "0 up") &&
         ns.Ip("link set " + name + "1 up");
}

struct Reply {
  std::string from;
  std::uint16_t id = 0;
  std::vector<std::string> records;  // "owner TYPE" with the TTL
};

// Sends one query for `name` to 224.0.0.251:5353 out of the interface that has `source`, and
// collects the answers that come back to the sending socket within a short while.
std::vector<Reply> Ask(const std::string& source, const std::string& name, ldns_rr_type type, bool unicast) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &self.sin_addr);
  // The port is left 0, so the kernel picks a free one. A reply can reach this socket only if it
  // is sent to the query's source port, not to the group.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  in_addr out = self.sin_addr;
  // Without this the routing table would choose the interface. The responder under test sits on
  // the same one and hears the query through multicast loopback, which is on by default.
  EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);

  ldns_pkt* q = nullptr;
  // The top bit of the class asks for a unicast reply, so IN, which is 1, becomes 0x8001.
  ldns_rr_class cls = static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | (unicast ? 0x8000 : 0));
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&q, name.c_str(), type, cls, 0), LDNS_STATUS_OK);
  // A fixed nonzero id shows whether a reply copies it or carries 0.
  ldns_pkt_set_id(q, 0x5151);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, q, &size), LDNS_STATUS_OK);
  ldns_pkt_free(q);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  EXPECT_EQ(::sendto(fd, wire, size, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), static_cast<ssize_t>(size));
  std::free(wire);

  std::vector<Reply> replies;
  pollfd p{fd, POLLIN, 0};
  // Allows two seconds for the first reply and 300 ms for each further one, so a surplus reply is
  // noticed. A silent responder costs the full two seconds.
  while (::poll(&p, 1, replies.empty() ? 2000 : 300) > 0) {
    std::uint8_t buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) break;
    ldns_pkt* a = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&a, buf, static_cast<std::size_t>(n)), LDNS_STATUS_OK);
    if (!a) continue;
    Reply r;
    char text[INET_ADDRSTRLEN] = {};
    r.from = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    r.id = ldns_pkt_id(a);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_answer(a)); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(a), i);
      char* owner = ldns_rdf2str(ldns_rr_owner(rr));
      char* rtype = ldns_rr_type2str(ldns_rr_get_type(rr));
      std::string rec = std::string(owner) + " " + rtype + " " + std::to_string(ldns_rr_ttl(rr));
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A) {
        char* addr = ldns_rdf2str(ldns_rr_rdf(rr, 0));
        rec += std::string(" ") + addr;
        std::free(addr);
      }
      // ldns allocates these strings with malloc and leaves them to the caller.
      std::free(owner);
      std::free(rtype);
      r.records.push_back(rec);
    }
    ldns_pkt_free(a);
    replies.push_back(r);
  }
  ::close(fd);
  return replies;
}

Service At(std::array<std::uint8_t, 4> ip) {
  return {"door-host", "kova", "local.", "door-host.", 5001, ip, {"Kova Server"}};
}

TEST(Responder, AnswersARealQueryOnItsOwnInterfaceOnly) {
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << "no network namespace can be made here";
  ASSERT_TRUE(Pair(ns, "a", "10.9.0.1"));
  ASSERT_TRUE(Pair(ns, "b", "10.9.1.1"));
  ns.Run([&] {
    auto a = StartResponder(At({10, 9, 0, 1}), static_cast<int>(::if_nametoindex("a0")));
    auto b = StartResponder(At({10, 9, 1, 1}), static_cast<int>(::if_nametoindex("b0")));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);

    auto replies = Ask("10.9.0.1", "kova.local.", LDNS_RR_TYPE_PTR, false);
    // A single reply shows that b, bound to the same port, kept silent.
    ASSERT_EQ(replies.size(), 1u);
    // No unicast bit was set, so the reply has id 0 instead of 0x5151.
    EXPECT_EQ(replies[0].id, 0);
    EXPECT_EQ(replies[0].records,
              (std::vector<std::string>{"kova.local. PTR 120", "door-host.kova.local. SRV 120",
                                        "door-host. A 120 10.9.0.1", "door-host.kova.local. TXT 120"}));

    // With the unicast bit set, the reply repeats the query's id.
    replies = Ask("10.9.1.1", "door-host.", LDNS_RR_TYPE_A, true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 0x5151);
    EXPECT_EQ(replies[0].records, std::vector<std::string>{"door-host. A 120 10.9.1.1"});

    ASSERT_EQ((*a)->Shutdown(), nullptr);
    ASSERT_EQ((*a)->Shutdown(), nullptr);
    // The responder b still runs, so silence also shows that it does not step in on a's interface.
    EXPECT_TRUE(Ask("10.9.0.1", "kova.local.", LDNS_RR_TYPE_PTR, false).empty());
  });
}

// Neither group can be joined on an unknown index, which leaves no usable socket.
TEST(Responder, RefusesAnInterfaceThatDoesNotExist) { EXPECT_FALSE(StartResponder(At({10, 9, 0, 1}), 99999)); }

}  // namespace
}  // namespace kova::mdns
