// The payloads that pkg/api/swagger.yaml documents write the keys it documents.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>

#include "pkg/api/models/models.h"

namespace kova::api::models {
namespace {

namespace json = boost::json;

class Schemas {
 public:
  Schemas() {
    try {
      schemas_ = YAML::LoadFile(KOVA_SWAGGER)["components"]["schemas"];
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << KOVA_SWAGGER << ": " << e.what();
    }
  }

  // The property names of a schema, through "$ref" and "allOf".
  std::set<std::string> Properties(const YAML::Node& schema) const {
    if (schema["$ref"]) return Properties(Named(schema["$ref"].as<std::string>()));
    std::set<std::string> out;
    for (const auto& part : schema["allOf"]) out.merge(Properties(part));
    for (const auto& p : schema["properties"]) out.insert(p.first.as<std::string>());
    return out;
  }
  // The schema of one property, through "$ref" and "allOf".
  std::optional<YAML::Node> Property(const YAML::Node& schema, const std::string& name) const {
    if (schema["$ref"]) return Property(Named(schema["$ref"].as<std::string>()), name);
    if (auto properties = schema["properties"]; properties && properties[name]) return properties[name];
    for (const auto& part : schema["allOf"]) {
      if (auto found = Property(part, name)) return found;
    }
    return std::nullopt;
  }
  YAML::Node Named(const std::string& ref) const {
    auto name = ref.substr(ref.rfind('/') + 1);
    EXPECT_TRUE(schemas_[name]) << "no schema " << ref;
    return schemas_[name];
  }

 private:
  YAML::Node schemas_;
};

std::set<std::string> Keys(const json::object& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o) out.emplace(k);
  return out;
}

// Compares the written object with the schema: the same keys at the top; inside, every written key is
// documented (a nested section may leave out what its own schema has for other uses).
void Compare(const Schemas& s, const YAML::Node& schema, const json::object& written, const std::string& where,
             bool top) {
  auto documented = s.Properties(schema);
  if (top) {
    EXPECT_EQ(Keys(written), documented) << where;
  }
  for (const auto& [k, v] : written) {
    std::string key(k);
    EXPECT_TRUE(documented.count(key)) << where << "." << key << " is not documented";
    auto property = s.Property(schema, key);
    if (v.is_object() && property)
      Compare(s, *property, v.as_object(), std::string(where).append(".").append(key), false);
  }
}

template <class T>
json::object Written(const T& value) {
  auto text = rec::ToJson(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? json::parse(*text).as_object() : json::object();
}

TEST(PayloadSchemas, PayloadsWriteTheDocumentedKeys) {
  Schemas s;
  EnrolmentDevicesResponse enrolment;  // its list is left out when empty
  enrolment.EnrolmentDevices = {{"d1", "Door"}};
  struct Case {
    const char* schema;
    json::object written;
  } cases[] = {
      {"CheckInDeviceRequest", Written(CheckInDeviceRequest{})},
      {"ConfigTemplateRequest", Written(CreateDeviceConfigTemplateRequest{})},
      {"ConfigTemplate", Written(DeviceConfigTemplateResponse{})},
      {"ListConfigTemplatesResponse", Written(ListDeviceConfigTemplatesResponse{})},
      {"BulkNamedConfigApplyRequest", Written(BulkNamedConfigApplyRequest{})},
      {"BulkConfigApplyRequest", Written(BulkConfigApplyRequest{})},
      {"IDResponse", Written(IDResponse{})},
      {"EnrolmentDevicesResponse", Written(enrolment)},
      {"ActivateManyRequest", Written(ActivateManyRequest{})},
      {"ActivateManyResponse", Written(ActivateManyResponse{})},
      {"GetCertificatesResponse", Written(GetCertificatesResponse{})},
      {"NetworkConfig", Written(UpdateNetworkConfigRequest{})},
      {"FakeEyeDetection", Written(FakeEyeDetectionRequest{})},
      {"DateTimeConfig", Written(DateTimeConfigResponse{})},
      {"SemVer", Written(SemVer{})},
      {"DeviceWiegandSetting", Written(UpdateWiegandConfigRequest{})},
      {"WiegandOutSettings", Written(SetWiegandOutSettingsRequest{})},
  };
  for (const auto& c : cases) Compare(s, s.Named(c.schema), c.written, c.schema, true);
}

// A request may leave out what the schema documents for answers: here the terminal's own clock.
TEST(PayloadSchemas, TheWholeConfigRequestTakesEveryDocumentedKeyButTheTime) {
  Schemas s;
  auto documented = s.Properties(s.Named("UpdateDeviceConfigRequest"));
  documented.erase("time");
  EXPECT_EQ(Keys(Written(UpdateDeviceConfigRequest{})), documented);
}

}  // namespace
}  // namespace kova::api::models
