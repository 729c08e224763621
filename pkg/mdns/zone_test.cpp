/*
 * Exercises Respond with whole DNS messages. Query builds a question packet with ldns and turns it
 * into wire bytes, Respond answers those bytes for the fixed service that Kova returns, and Parse
 * reads an answer back into short text lines. The tests pin which records a name and type yield,
 * how unicast and multicast answers are split, and which queries stay unanswered. Records are
 * compared as ordered lists, so the order in which they are added counts too.
 */
#include "pkg/mdns/zone.h"

#include "pkg/mdns/ldns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kova::mdns {
namespace {

// The values follow the order in which Service declares its fields. The host "door-host." has no
// "local." in it, so a host question and a question for the instance door-host.kova.local. are
// told apart by name.
Service Kova() { return {"door-host", "kova", "local.", "door-host.", 5001, {192, 168, 1, 20}, {"Kova Server"}}; }

struct Question {
  std::string name;
  ldns_rr_type type;
  // Asks for a reply sent straight to the asker; Query turns it into the top bit of the class.
  bool unicast = false;
};

// The default id is not 0, so a reply with id 0 cannot be an echo of it. `change` runs after the
// questions are in and before the bytes are made, which lets a test alter the header.
std::vector<std::uint8_t> Query(const std::vector<Question>& questions, std::uint16_t id = 77,
                                const std::function<void(ldns_pkt*)>& change = {}) {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, id);
  for (const auto& q : questions) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_question(rr, true);
    // The record takes over the name and the packet takes over the record, so the one
    // ldns_pkt_free below releases them all.
    ldns_rr_set_owner(rr, ldns_dname_new_frm_str(q.name.c_str()));
    ldns_rr_set_type(rr, q.type);
    // IN is 1, so a unicast question goes out with class 0x8001.
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | (q.unicast ? 0x8000 : 0)));
    ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, rr);
  }
  if (change) change(p);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &size), LDNS_STATUS_OK);
  // ldns allocates the buffer itself, so the bytes are copied out before it is freed.
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(p);
  return out;
}

// One answer record as "owner TYPE rdata", with its time to live.
struct Seen {
  std::uint16_t id = 0;
  bool authoritative = false;
  std::vector<std::string> records;
  std::vector<std::uint32_t> ttls;
};

// Bytes that do not parse fail the test and give an empty Seen instead of a crash.
Seen Parse(const std::vector<std::uint8_t>& wire) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, wire.data(), wire.size()), LDNS_STATUS_OK);
  Seen s;
  if (!p) return s;
  s.id = ldns_pkt_id(p);
  // Needs both header bits: the authoritative one and the one that marks a response.
  s.authoritative = ldns_pkt_aa(p) && ldns_pkt_qr(p);
  const ldns_rr_list* answers = ldns_pkt_answer(p);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    char* text = ldns_rr2str(rr);
    std::string line(text);
    std::free(text);
    // "owner\tTTL\tIN\tTYPE\trdata\n" without the TTL column
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Splits at tabs only, so rdata with spaces stays whole: an SRV line ends in the single column
    // "10 1 5001 door-host.".
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    // The last column has no tab after it; it runs to the newline, which is cut off.
    cols.push_back(line.substr(start, line.find('\n', start) - start));
    std::string rec = cols[0] + " " + cols[3];
    if (cols.size() > 4) rec += " " + cols[4];
    s.records.push_back(rec);
    s.ttls.push_back(ldns_rr_ttl(rr));
  }
  ldns_pkt_free(p);
  return s;
}

TEST(Respond, TheServiceNameGivesThePointerAndTheInstanceRecords) {
  auto q = Query({{"kova.local.", LDNS_RR_TYPE_PTR}});
  auto out = Respond(Kova(), q.data(), q.size());
  ASSERT_EQ(out.size(), 1u);
  Seen s = Parse(out[0]);
  EXPECT_EQ(s.id, 0);
  EXPECT_TRUE(s.authoritative);
  EXPECT_EQ(s.records, (std::vector<std::string>{
                           "kova.local. PTR door-host.kova.local.", "door-host.kova.local. SRV 10 1 5001 door-host.",
                           "door-host. A 192.168.1.20", "door-host.kova.local. TXT \"Kova Server\""}));
  // The round brackets make four copies of 120; braces would make the two values 4 and 120.
  EXPECT_EQ(s.ttls, (std::vector<std::uint32_t>(4, 120)));
}

// An SRV question also brings the host's address, and names match in any letter case while the
// answer keeps the service's own spelling. The host name answers A but not ANY.
TEST(Respond, EachNameAndTypeGetsItsRecords) {
  struct Case {
    Question q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"_services._dns-sd._udp.local.", LDNS_RR_TYPE_PTR}, {"_services._dns-sd._udp.local. PTR kova.local."}},
      {{"_services._dns-sd._udp.local.", LDNS_RR_TYPE_ANY}, {"_services._dns-sd._udp.local. PTR kova.local."}},
      {{"_services._dns-sd._udp.local.", LDNS_RR_TYPE_A}, {}},
      {{"kova.local.", LDNS_RR_TYPE_SRV}, {}},
      {{"door-host.kova.local.", LDNS_RR_TYPE_SRV},
       {"door-host.kova.local. SRV 10 1 5001 door-host.", "door-host. A 192.168.1.20"}},
      {{"door-host.kova.local.", LDNS_RR_TYPE_TXT}, {"door-host.kova.local. TXT \"Kova Server\""}},
      {{"door-host.kova.local.", LDNS_RR_TYPE_A}, {"door-host. A 192.168.1.20"}},
      {{"DOOR-host.Kova.local.", LDNS_RR_TYPE_ANY},
       {"door-host.kova.local. SRV 10 1 5001 door-host.", "door-host. A 192.168.1.20",
        "door-host.kova.local. TXT \"Kova Server\""}},
      {{"door-host.kova.local.", LDNS_RR_TYPE_AAAA}, {}},
      {{"door-host.", LDNS_RR_TYPE_A}, {"door-host. A 192.168.1.20"}},
      {{"door-host.", LDNS_RR_TYPE_ANY}, {}},
      {{"other.local.", LDNS_RR_TYPE_ANY}, {}},
  };
  for (const auto& c : cases) {
    auto q = Query({c.q});
    auto out = Respond(Kova(), q.data(), q.size());
    // A case holds one multicast question, so the first message is the one to read, and no message
    // counts as no records.
    std::vector<std::string> got = out.empty() ? std::vector<std::string>{} : Parse(out[0]).records;
    EXPECT_EQ(got, c.want) << c.q.name << " type " << c.q.type;
  }
}

// The multicast message comes first with id 0 and the unicast one second with the query's 4242.
TEST(Respond, UnicastQuestionsAreAnsweredApartWithTheQueryId) {
  auto q = Query({{"door-host.", LDNS_RR_TYPE_A, true}, {"door-host.kova.local.", LDNS_RR_TYPE_TXT}}, 4242);
  auto out = Respond(Kova(), q.data(), q.size());
  ASSERT_EQ(out.size(), 2u);
  Seen multicast = Parse(out[0]);
  Seen unicast = Parse(out[1]);
  EXPECT_EQ(multicast.id, 0);
  EXPECT_EQ(multicast.records, std::vector<std::string>{"door-host.kova.local. TXT \"Kova Server\""});
  EXPECT_EQ(unicast.id, 4242);
  EXPECT_EQ(unicast.records, std::vector<std::string>{"door-host. A 192.168.1.20"});
}

TEST(Respond, QueriesThatAreNotPlainGetNoAnswer) {
  const std::vector<std::function<void(ldns_pkt*)>> changes = {
      [](ldns_pkt* p) { ldns_pkt_set_opcode(p, LDNS_PACKET_STATUS); },
      [](ldns_pkt* p) { ldns_pkt_set_rcode(p, LDNS_RCODE_SERVFAIL); },
      [](ldns_pkt* p) { ldns_pkt_set_tc(p, true); },
      [](ldns_pkt* p) { ldns_pkt_set_qr(p, true); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The question is one that gets an answer when left alone, so an empty result comes from the
    // changed header.
    auto q = Query({{"kova.local.", LDNS_RR_TYPE_PTR}}, 1, changes[i]);
    EXPECT_TRUE(Respond(Kova(), q.data(), q.size()).empty()) << i;
  }
  // Three bytes are less than the twelve of a DNS header.
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_TRUE(Respond(Kova(), junk, sizeof junk).empty());
  EXPECT_TRUE(Respond(Kova(), nullptr, 0).empty());
}

}  // namespace
}  // namespace kova::mdns
