#pragma once
// GoogleMock doubles of the terminal and template repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

class MockDevicesRepository : public DevicesRepository {
 public:
  MockDevicesRepository();
  ~MockDevicesRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, BulkUpdate, (const Ctx&, const BulkWriter&), (override));
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Devices>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::Device>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::Device&), (override));
  MOCK_METHOD(errors::error, UpdateMany, (const Ctx&, const Filter&, const Update&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockDeviceConfigTemplateRepository : public DeviceConfigTemplateRepository {
 public:
  MockDeviceConfigTemplateRepository();
  ~MockDeviceConfigTemplateRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::DeviceConfigTemplates>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::DeviceConfigTemplate>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::DeviceConfigTemplate&), (override));
};

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockDevicesRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockDeviceConfigTemplateRepository);
