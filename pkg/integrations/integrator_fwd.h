#pragma once
// The terminal client's names for headers that only pass it on.
#include <memory>

namespace kova::integrations::models {
struct DateTimeConfig;
struct DeviceWiegandSetting;
struct GlobalWiegandSetting;
struct NetworkConfig;
}  // namespace kova::integrations::models

namespace kova::integrations {

namespace im = integrations::models;

class Integrator;
using IntegratorPtr = std::shared_ptr<Integrator>;

}  // namespace kova::integrations
