/*
 * Turns the bytes of one wire message into a Request, and a reply value back into bytes.
 * ParseMessage checks the size, takes the request id and opcode from the 16-byte header and hands
 * over to the OP_MSG or OP_QUERY parser. Both walk the buffer with a position that the document
 * and string readers advance only on success. The op kept in the Request later tells EncodeReply
 * which framing to answer with.
 */
#include "tools/devdb/wire.h"

#include <cstring>

namespace kova::tools::devdb {

namespace {

// Little-endian, built from the highest byte down, so the host's byte order does not matter: DD 07
// 00 00 gives 0x07DD, which is 2013. There is no bounds check, so the caller must know that four
// bytes exist at `at`.
std::int32_t I32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
  return static_cast<std::int32_t>(v);
}

void PutI32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k) out += static_cast<char>((u >> (8 * k)) & 0xFF);
}

void PutI64(std::string& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) out += static_cast<char>((u >> (8 * k)) & 0xFF);
}

// Reads a BSON document at `at`, advancing it.
std::optional<Value> ReadDoc(const std::string& b, std::size_t& at, std::size_t end) {
  // An empty BSON document takes 5 bytes: its 4-byte length and a closing zero.
  if (at + 5 > end) return std::nullopt;
  auto len = static_cast<std::size_t>(I32(b, at));
  if (len < 5 || at + len > end) return std::nullopt;
  bool ok = false;
  Value v = FromBsonData(reinterpret_cast<const std::uint8_t*>(b.data() + at), len, &ok);
  if (!ok) return std::nullopt;
  at += len;
  return v;
}

std::optional<std::string> ReadCString(const std::string& b, std::size_t& at, std::size_t end) {
  std::size_t z = b.find('\0', at);
  // The search runs to the end of the buffer, so a zero found past `end` belongs to later data and
  // counts as no terminator.
  if (z == std::string::npos || z >= end) return std::nullopt;
  std::string s = b.substr(at, z - at);
  at = z + 1;
  return s;
}

std::optional<Request> ParseMsg(const std::string& b, Request req, std::string* problem) {
  auto flags = static_cast<std::uint32_t>(I32(b, 16));
  // Bits 0, 1 and 16 are accepted.
  if (flags & ~0x10003u) {
    *problem = "unsupported OP_MSG flags";
    return std::nullopt;
  }
  req.no_reply = (flags & 2) != 0;
  // With bit 0 set the last four bytes are a checksum, which must not be parsed as a section.
  std::size_t end = b.size() - ((flags & 1) ? 4 : 0);
  std::size_t at = 20;
  std::optional<Value> body;
  std::vector<std::pair<std::string, Value>> sequences;
  while (at < end) {
    char kind = b[at++];
    if (kind == 0) {
      body = ReadDoc(b, at, end);
      if (!body) break;
    } else if (kind == 1) {
      if (at + 4 > end) break;
      // The size counts its own four bytes, so the end is taken before `at` moves past them.
      std::size_t seq_end = at + static_cast<std::size_t>(I32(b, at));
      if (seq_end > end) break;
      at += 4;
      auto id = ReadCString(b, at, seq_end);
      if (!id) break;
      Value docs = Value::Array();
      while (at < seq_end) {
        auto d = ReadDoc(b, at, seq_end);
        if (!d) return std::nullopt;
        docs.Push(std::move(*d));
      }
      sequences.emplace_back(*id, std::move(docs));
    } else {
      break;
    }
  }
  if (!body || at != end) {
    *problem = "malformed OP_MSG";
    return std::nullopt;
  }
  for (auto& [id, docs] : sequences) body->Set(id, std::move(docs));
  // `db` points into the body, so the name is copied out before the body is moved.
  const Value* db = body->Get("$db");
  req.db = db && db->type == Type::String ? db->s : "admin";
  req.command = std::move(*body);
  return req;
}

std::optional<Request> ParseQuery(const std::string& b, Request req, std::string* problem) {
  std::size_t at = 20;
  auto ns = ReadCString(b, at, b.size());
  // Six characters leave at least one for the database name: "kova.$cmd" gives "kova".
  if (!ns || ns->size() < 6 || ns->substr(ns->size() - 5) != ".$cmd") {
    *problem = "OP_QUERY is only served for commands";
    return std::nullopt;
  }
  // This may step past the end of a short message; ReadDoc then refuses the position.
  at += 8;  // numberToSkip, numberToReturn
  auto q = ReadDoc(b, at, b.size());
  if (!q) {
    *problem = "malformed OP_QUERY";
    return std::nullopt;
  }
  if (const Value* inner = q->Get("$query"); inner && inner->IsDoc()) q = *inner;
  req.db = ns->substr(0, ns->size() - 5);
  req.command = std::move(*q);
  return req;
}

}  // namespace

std::int32_t MessageLength(const char* header) { return I32(std::string(header, 4), 0); }

std::optional<Request> ParseMessage(const std::string& bytes, std::string* problem) {
  // 16 header bytes, 4 flag bytes and one more: both parsers start at offset 20 without checking
  // again.
  if (bytes.size() < 21) {
    *problem = "message too short";
    return std::nullopt;
  }
  Request req;
  req.request_id = I32(bytes, 4);
  req.op = I32(bytes, 12);
  if (req.op == kOpMsg) return ParseMsg(bytes, std::move(req), problem);
  if (req.op == kOpQuery) return ParseQuery(bytes, std::move(req), problem);
  *problem = "unsupported opcode " + std::to_string(req.op);
  return std::nullopt;
}

std::string EncodeReply(const Request& req, std::int32_t reply_id, const Value& reply) {
  std::string doc = ToBytes(reply);
  std::string out;
  out.reserve(doc.size() + 40);
  // A placeholder for the total length, overwritten once the whole message is built.
  PutI32(out, 0);
  PutI32(out, reply_id);
  PutI32(out, req.request_id);
  if (req.op == kOpQuery) {
    PutI32(out, kOpReply);
    PutI32(out, 0);  // responseFlags
    PutI64(out, 0);  // cursorID
    PutI32(out, 0);  // startingFrom
    PutI32(out, 1);  // numberReturned
  } else {
    PutI32(out, kOpMsg);
    PutI32(out, 0);  // flagBits
    out += '\0';
  }
  out += doc;
  auto len = static_cast<std::uint32_t>(out.size());
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<char>((len >> (8 * k)) & 0xFF);
  return out;
}

}  // namespace kova::tools::devdb
