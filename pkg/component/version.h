#pragma once
// The version service: the server's version text.
#include <memory>
#include <string>

namespace kova::component {

class SemVerComponent {
 public:
  virtual ~SemVerComponent() = default;
  virtual std::string Get() const = 0;
};
using SemVerComponentPtr = std::shared_ptr<const SemVerComponent>;

// Gives the configured version unchanged.
SemVerComponentPtr NewSemVerComponent(std::string configured);

}  // namespace kova::component
