/*
 * Defines the terminal record, the texts for its status and availability, and the keys by which
 * terminals can be searched and sorted. Device may hold a DeviceNamedConfig, and its fields list
 * settles for each member whether it goes into JSON, the document or both. IsCapable works from
 * SoftwareVersion alone.
 */
#pragma once
// Terminals ("devices").
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/common.h"

namespace kova::models {

// A new Device has an empty Status and Availability, which matches none of these texts.
inline constexpr std::string_view kDeviceCheckedIn = "Checked In";
inline constexpr std::string_view kDeviceAuthenticated = "Authenticated";
inline constexpr std::string_view kDeviceAuthenticationFailed = "Authentication Failed";
inline constexpr std::string_view kDeviceActivated = "Activated";
inline constexpr std::string_view kDeviceActivationFailed = "Activation Failed";
inline constexpr std::string_view kAvailabilityOnline = "Online";
inline constexpr std::string_view kAvailabilityOffline = "Offline";

// The configuration template last applied to a terminal.
struct DeviceNamedConfig {
  std::string ID;
  std::string Name;
  static constexpr auto fields =
      rec::Fields(rec::F<&DeviceNamedConfig::ID>("id").bson("_id"), rec::F<&DeviceNamedConfig::Name>("name"));
};

struct Device {
  std::string ID;
  std::string IP;
  std::string Port;
  std::string Status;
  std::string DeviceType;
  std::string SerialNumber;
  std::string DeviceName;
  std::string HardwareVersion;
  // IsCapable parses this; an empty text is capable of nothing.
  std::string SoftwareVersion;
  std::string AndroidVersion;
  rec::Time CreatedAt;
  rec::Time UpdatedAt;
  // Null in JSON when unset, not left out.
  std::optional<DeviceNamedConfig> NamedConfig;
  // Kept in the document only; an empty map is written there as null.
  std::map<std::string, std::string> Subscriptions;
  std::string KOVAServerIP;
  std::string InterfaceName;
  std::string Availability;
  // ToRedactedJson leaves this out, while ToJson and ToBson write it.
  std::string APIKey;
  bool IsDefault = false;
  rec::Time LastKnownTransactionTimestamp;

  // omit_json drops an empty text from the JSON only; the document still gets it as "".
  static constexpr auto fields = rec::Fields(
      rec::F<&Device::ID>("id").bson("_id").omit_json(), rec::F<&Device::IP>("ip").omit_json(),
      rec::F<&Device::Port>("port"), rec::F<&Device::Status>("status").omit_json(),
      rec::F<&Device::DeviceType>("deviceType").omit_json(), rec::F<&Device::SerialNumber>("serialNumber").omit_json(),
      rec::F<&Device::DeviceName>("deviceName").omit_json(),
      rec::F<&Device::HardwareVersion>("hardwareVersion").omit_json(),
      rec::F<&Device::SoftwareVersion>("softwareVersion").omit_json(),
      rec::F<&Device::AndroidVersion>("androidVersion").omit_json(), rec::F<&Device::CreatedAt>("createdAt"),
      rec::F<&Device::UpdatedAt>("updatedAt"), rec::F<&Device::NamedConfig>("namedConfig"),
      rec::F<&Device::Subscriptions>("subscriptions").no_json().nullable(),
      rec::F<&Device::KOVAServerIP>("kovaServerIP"), rec::F<&Device::InterfaceName>("interfaceName").no_json(),
      rec::F<&Device::Availability>("availability"), rec::F<&Device::APIKey>("apiKey").secret(),
      rec::F<&Device::IsDefault>("isDefault"),
      rec::F<&Device::LastKnownTransactionTimestamp>("lastKnownTransactionTimestamp").no_json());

  // The id alone decides; other members may be set on a record that does not exist yet.
  bool IsExist() const { return !ID.empty(); }
  // Whether the firmware version is at least `version` (semantic versions).
  bool IsCapable(std::string_view version) const;
};

using Devices = std::vector<Device>;
inline bool IsNil(const Device* d) { return d == nullptr; }

// These are document keys, not member names, and "namedConfig.name" reaches into the nested
// record. The array size is written out, so it must grow with the list.
inline constexpr std::array<std::string_view, 7> DeviceSearchPossibleValues{
    "ip", "deviceName", "deviceType", "hardwareVersion", "softwareVersion", "androidVersion", "namedConfig.name"};
// The seven search keys plus "status" and "availability".
inline constexpr std::array<std::string_view, 9> DevicesSortPossibleValues{
    "ip",     "deviceName",       "deviceType",  "hardwareVersion", "softwareVersion", "androidVersion",
    "status", "namedConfig.name", "availability"};

}  // namespace kova::models

KOVA_RECORD_EXTERNS(kova::models, DeviceNamedConfig, Device);
