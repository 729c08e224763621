#pragma once
// A failed command inside devdb: the server error code and message sent back to the client.
// Thrown only within this package; the server turns it into an error reply.
#include <string>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

struct CommandError {
  int code;
  std::string message;
  Value extra = Value::Document();  // more fields of a write error (keyPattern, keyValue)
};

// The server's name of an error code ("DuplicateKey" for 11000).
const char* CodeName(int code);

[[noreturn]] inline void Fail(int code, std::string message) { throw CommandError{code, std::move(message)}; }

}  // namespace kova::tools::devdb
