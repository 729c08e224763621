// Every field that a record marks secret is masked by the log redaction rule under its JSON key.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/api/models/devices.h"
#include "pkg/api/models/users.h"
#include "pkg/integrations/models/models.h"
#include "pkg/models/device.h"
#include "pkg/models/settings.h"
#include "pkg/models/user.h"
#include "pkg/redact/rule.h"

namespace kova::api::models {
namespace {

namespace rec = shared::record;

// Declared ahead because Collect and CollectRecord call each other. The default depth appears only
// here, as a default argument may not be repeated.
template <class T>
void Collect(std::set<std::string>& keys, int depth = 0);

template <rec::Record R>
void CollectRecord(std::set<std::string>& keys, int depth) {
  // An empty record is enough, because the walk follows field types, not values.
  R r{};
  rec::Visit(r, [&](const rec::FieldInfo& info, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if (info.Has(rec::kSecret) && !info.json_key.empty()) keys.insert(std::string(info.json_key));
    Collect<T>(keys, depth + 1);
  });
}

template <class T>
void Collect(std::set<std::string>& keys, int depth) {
  // Ends the walk for a record that contains a list of its own type, which would otherwise recurse
  // forever.
  if (depth > 8) return;
  if constexpr (rec::Record<T>) {
    CollectRecord<T>(keys, depth);
  } else if constexpr (rec::IsOptional<T> || rec::IsList<T>) {
    // Unwrapping keeps the depth; only stepping into a field adds one.
    Collect<typename T::value_type>(keys, depth);
  }
}

template <class... R>
std::set<std::string> SecretKeys() {
  std::set<std::string> keys;
  (Collect<R>(keys), ...);
  return keys;
}

TEST(Secrets, EveryMarkedFieldIsMaskedInLogs) {
  auto keys = SecretKeys<kova::models::User, kova::models::Device, kova::models::SystemSetting,
                         InputSetSystemSettingsRequest, GetPassphraseResponse, ChangeReplicaPasswordRequest,
                         OnUserAccountChangedRequest, integrations::models::QuarvelUser>();
  // Without this floor, a walk that found no keys would pass the loop below unnoticed.
  EXPECT_GE(keys.size(), 8u);
  for (const auto& key : keys) EXPECT_TRUE(redact::SecretName(key)) << key;
}

}  // namespace
}  // namespace kova::api::models
