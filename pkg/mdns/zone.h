#pragma once
// What one responder announces and how it answers a query message.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::mdns {

inline constexpr std::uint32_t kTTL = 120;

// One service instance: "<instance>.<service>.<domain>" on `host` at `port`.
struct Service {
  std::string instance;
  std::string service;
  std::string domain = "local.";
  std::string host;  // fully qualified, with its final dot
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> ip{};
  std::vector<std::string> txt;
};

// The wire messages that answer `query`: none, or one or two (the answers to questions asking
// for a unicast reply carry the query's id, the others id 0). A message that does not parse,
// is a response, has another opcode, a response code or the truncation bit gets none.
std::vector<std::vector<std::uint8_t>> Respond(const Service& s, const std::uint8_t* query, std::size_t size);

}  // namespace kova::mdns
