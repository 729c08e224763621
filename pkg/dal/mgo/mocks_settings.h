#pragma once
// GoogleMock doubles of the settings, Wiegand format and commander repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

class MockSystemSettingsRepository : public SystemSettingsRepository {
 public:
  MockSystemSettingsRepository();
  ~MockSystemSettingsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Partial<models::SystemSettings>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::SystemSetting>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::SystemSetting&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
  MOCK_METHOD(Result<bool>, UpdateMatched, (const Ctx&, const Filter&, const Update&), (override));
};

class MockWiegandInSettingsRepository : public WiegandInSettingsRepository {
 public:
  MockWiegandInSettingsRepository();
  ~MockWiegandInSettingsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::WiegandInSettingsPlural>, Find, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::optional<models::WiegandInSettings>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::WiegandInSettings&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockCommanderRepository : public CommanderRepository {
 public:
  MockCommanderRepository();
  ~MockCommanderRepository() override;
  MOCK_METHOD(errors::error, ChangePassword, (const Ctx&, const std::string&, const std::string&), (override));
  MOCK_METHOD(errors::error, CreateUser,
              (const Ctx&, const std::string&, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(errors::error, Reconnect, (const Ctx&, const std::string&, const std::string&, const std::string&),
              (override));
};

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockSystemSettingsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockWiegandInSettingsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockCommanderRepository);
