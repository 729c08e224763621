#pragma once
// What a call needs of the caller's request context: whether it may go on, and why not.
#include "pkg/errors/errors.h"

namespace kova::transport::http {

class Context {
 public:
  virtual ~Context() = default;
  // Null while the request may go on; the reason once it is cancelled or past its deadline.
  virtual errors::error Err() const = 0;
};

// A context that never ends.
const Context& Background();

}  // namespace kova::transport::http
