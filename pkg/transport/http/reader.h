#pragma once
// Pull-style byte sources for streamed request bodies.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::transport::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buf`; 0 means the end.
  virtual errors::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};
using ReaderPtr = std::shared_ptr<Reader>;

ReaderPtr StringReader(std::string data);
// A reader of a file's bytes, read piece by piece.
errors::Result<ReaderPtr> OpenFile(const std::string& path);
// The readers one after another.
ReaderPtr Concat(std::vector<ReaderPtr> parts);
// Everything left in `reader`.
errors::Result<std::string> ReadAll(Reader& reader);

}  // namespace kova::transport::http
