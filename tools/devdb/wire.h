#pragma once
// MongoDB wire messages: OP_QUERY (the first handshake) and OP_MSG in, OP_REPLY and OP_MSG out.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::int32_t kMaxMessage = 48000000;

struct Request {
  std::int32_t request_id = 0;
  std::int32_t op = 0;
  Value command;  // the body with document sequences folded in as arrays
  std::string db;
  bool no_reply = false;  // OP_MSG moreToCome
};

// Parses one whole message (header included). Empty on a malformed or unsupported message.
std::optional<Request> ParseMessage(const std::string& bytes, std::string* problem);
// The reply to `req` carrying `reply`.
std::string EncodeReply(const Request& req, std::int32_t reply_id, const Value& reply);
// The length field of a message header.
std::int32_t MessageLength(const char* header);

}  // namespace kova::tools::devdb
