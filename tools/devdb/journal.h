#pragma once
// The append-only journal of a data directory: framed BSON records, each with a length and a
// CRC-32. A torn or damaged tail (a crash in the middle of a write) is cut off when read.
#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/devdb/value.h"

namespace kova::tools::devdb {

class Journal {
 public:
  ~Journal();

  // Reads every intact record of DIR/journal in order.
  static errors::error Read(const std::string& dir, const std::function<void(const Value&)>& each);
  // Writes `records` as a new journal (through a temporary file and a rename) and opens it for appending.
  errors::error Rewrite(const std::string& dir, const std::vector<Value>& records);

  // Frames a record into the pending buffer.
  void Add(const Value& record);
  // Writes the pending buffer to the file; the caller replies only after this returns.
  errors::error Flush();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace kova::tools::devdb
