/*
 * Keeps the version text it is given and returns a copy on each call, shared through a pointer to
 * a const interface.
 */
#include "pkg/component/version.h"

namespace kova::component {
namespace {

class semVerComponent final : public SemVerComponent {
 public:
  explicit semVerComponent(std::string v) : version_(std::move(v)) {}
  std::string Get() const override { return version_; }

 private:
  std::string version_;
};

}  // namespace

SemVerComponentPtr NewSemVerComponent(std::string configured) {
  return std::make_shared<semVerComponent>(std::move(configured));
}

}  // namespace kova::component
