/*
 * Turns one DNS query into reply packets for a single service, keeping no state between calls.
 * Respond parses the query, builds the four names the service answers for and lets Answer match
 * the questions against them. The records gather in two lists, split by whether a question asks
 * for a unicast reply, and Message encodes a list that is not empty. The lists hold raw ldns
 * records, which belong to a packet once Message has pushed them.
 */
#include "pkg/mdns/zone.h"

#include <cstdlib>
#include <memory>

#include "pkg/mdns/ldns.h"

namespace kova::mdns {
namespace {

// In mDNS the top bit of a question's class is a flag asking for a unicast reply.
constexpr std::uint16_t kUnicastBit = 0x8000;
// The DNS-SD name under which clients ask which service types exist.
constexpr const char* kEnumName = "_services._dns-sd._udp.local.";

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep free releases the data along with the rdf itself.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Name = std::unique_ptr<ldns_rdf, RdfFree>;

// Both "door-host" and "door-host." give "door-host."; an empty text gives ".".
std::string Dotted(const std::string& s) { return !s.empty() && s.back() == '.' ? s : s + "."; }

// The names a responder answers for, parsed once per query.
struct Names {
  Name enumeration;
  Name service;
  Name instance;
  Name host;
  // A name that ldns could not parse is null, and Respond then gives no answer.
  bool ok() const { return enumeration && service && instance && host; }
};

// Instance "door-host", service "kova" and domain "local." give the service name "kova.local." and
// the instance name "door-host.kova.local.".
Names NamesOf(const Service& s) {
  std::string service = Dotted(s.service) + Dotted(s.domain);
  return {Name(ldns_dname_new_frm_str(kEnumName)), Name(ldns_dname_new_frm_str(service.c_str())),
          Name(ldns_dname_new_frm_str((Dotted(s.instance) + service).c_str())),
          Name(ldns_dname_new_frm_str(Dotted(s.host).c_str()))};
}

// The owner is cloned because a record frees its own names, while Names keeps the originals for
// further records.
ldns_rr* Record(const ldns_rdf* owner, ldns_rr_type type) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, kTTL);
  return rr;
}

using Records = std::vector<ldns_rr*>;

void Pointer(Records& out, const ldns_rdf* owner, const ldns_rdf* target) {
  ldns_rr* rr = Record(owner, LDNS_RR_TYPE_PTR);
  ldns_rr_push_rdf(rr, ldns_rdf_clone(target));
  out.push_back(rr);
}

void Address(Records& out, const Service& s, const Names& n) {
  ldns_rr* rr = Record(n.host.get(), LDNS_RR_TYPE_A);
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, s.ip.size(), s.ip.data()));
  out.push_back(rr);
}

void Text(Records& out, const Service& s, const Names& n) {
  ldns_rr* rr = Record(n.instance.get(), LDNS_RR_TYPE_TXT);
  for (const std::string& t : s.txt) {
    // A DNS character string has a one-byte length, so text past 255 bytes is cut. "Kova Server"
    // becomes the byte 11 and its 11 characters.
    std::string chunk = t.substr(0, 255);
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(chunk.size())};
    data.insert(data.end(), chunk.begin(), chunk.end());
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
  }
  out.push_back(rr);
}

void ServiceRecord(Records& out, const Service& s, const Names& n) {
  ldns_rr* rr = Record(n.instance.get(), LDNS_RR_TYPE_SRV);
  // SRV data has a fixed order: priority 10, weight 1, the port, then the target host.
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 10));
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 1));
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, s.port));
  ldns_rr_push_rdf(rr, ldns_rdf_clone(n.host.get()));
  out.push_back(rr);
  // The target's address goes along, which saves the client a second query.
  Address(out, s, n);
}

// An A question for the instance yields a record owned by the host name. Types without a case add
// nothing.
void InstanceRecords(Records& out, const Service& s, const Names& n, ldns_rr_type type) {
  switch (type) {
    case LDNS_RR_TYPE_ANY:
      ServiceRecord(out, s, n);
      Text(out, s, n);
      break;
    case LDNS_RR_TYPE_SRV: ServiceRecord(out, s, n); break;
    case LDNS_RR_TYPE_TXT: Text(out, s, n); break;
    case LDNS_RR_TYPE_A: Address(out, s, n); break;
    default: break;
  }
}

void Answer(Records& out, const Service& s, const Names& n, const ldns_rdf* name, ldns_rr_type type) {
  bool ptr = type == LDNS_RR_TYPE_PTR || type == LDNS_RR_TYPE_ANY;
  // ldns compares names without regard to case.
  if (ldns_dname_compare(name, n.enumeration.get()) == 0) {
    if (ptr) Pointer(out, n.enumeration.get(), n.service.get());
  } else if (ldns_dname_compare(name, n.service.get()) == 0) {
    if (!ptr) return;
    Pointer(out, n.service.get(), n.instance.get());
    // One PTR question thus yields PTR, SRV, A and TXT, in that order.
    InstanceRecords(out, s, n, LDNS_RR_TYPE_ANY);
  } else if (ldns_dname_compare(name, n.instance.get()) == 0) {
    InstanceRecords(out, s, n, type);
  } else if (ldns_dname_compare(name, n.host.get()) == 0) {
    if (type == LDNS_RR_TYPE_A) Address(out, s, n);
  }
}

std::vector<std::uint8_t> Message(std::uint16_t id, Records& answers) {
  Pkt pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);
  ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_QUERY);
  for (ldns_rr* rr : answers) ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
  // The packet now owns the records and frees them; clearing drops pointers that would soon
  // dangle.
  answers.clear();
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) {
    std::free(wire);
    return {};
  }
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> Respond(const Service& s, const std::uint8_t* query, std::size_t size) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, query, size) != LDNS_STATUS_OK) return {};
  Pkt q(raw);
  // Replies are dropped too, so responders do not answer one another.
  if (ldns_pkt_qr(q.get()) || ldns_pkt_get_opcode(q.get()) != LDNS_PACKET_QUERY || ldns_pkt_get_rcode(q.get()) != 0 ||
      ldns_pkt_tc(q.get())) {
    return {};
  }
  Names names = NamesOf(s);
  // Leaves before any record exists, so there is none to free.
  if (!names.ok()) return {};
  Records unicast;
  Records multicast;
  const ldns_rr_list* questions = ldns_pkt_question(q.get());
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    const ldns_rr* question = ldns_rr_list_rr(questions, i);
    bool wants_unicast = (static_cast<std::uint16_t>(ldns_rr_get_class(question)) & kUnicastBit) != 0;
    Answer(wants_unicast ? unicast : multicast, s, names, ldns_rr_owner(question), ldns_rr_get_type(question));
  }
  std::vector<std::vector<std::uint8_t>> out;
  // A query mixing both kinds of question gets two messages: first one with id 0, then one with
  // the query's own id.
  if (!multicast.empty()) out.push_back(Message(0, multicast));
  if (!unicast.empty()) out.push_back(Message(ldns_pkt_id(q.get()), unicast));
  // Message returns an empty vector when encoding fails; dropping it keeps the caller from sending
  // an empty datagram.
  std::erase_if(out, [](const auto& m) { return m.empty(); });
  return out;
}

}  // namespace kova::mdns
