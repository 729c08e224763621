/*
 * Compares a terminal's software version with a required one; if either does not parse, the answer
 * is false.
 */
#include "pkg/models/device.h"

#include "pkg/models/semver.h"

namespace kova::models {

bool Device::IsCapable(std::string_view version) const {
  auto have = SemVer::Parse(SoftwareVersion);
  auto need = SemVer::Parse(version);
  return have && need && have->AtLeast(*need);
}

}  // namespace kova::models

KOVA_RECORD_INSTANCES(kova::models, DeviceNamedConfig, Device);
