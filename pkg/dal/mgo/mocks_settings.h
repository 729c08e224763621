/*
 * Lets tests replace the system settings, Wiegand settings and commander repositories with
 * GoogleMock objects. Each double has one method list, applied here to declare its methods and
 * meant to be applied again where they are defined, so a signature is changed in one place. The
 * first two share the collection methods of mocks.h, while the commander double has only calls of
 * its own.
 */
#pragma once
// GoogleMock doubles of the settings, Wiegand format and commander repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

// Written out because three signatures differ from KOVA_MOCK_CRUD: Find returns a Partial, so its
// action can't simply be copied from a double whose Find returns a Result; FindOne also takes
// FindOptions, so a matcher list needs three arguments; and UpdateMatched returns a bool beside
// the error, which UpdateOne does not.
#define KOVA_SYSTEM_SETTINGS_REPOSITORY_MOCKS(M, C)                                                            \
  KOVA_MOCK_COLLECTION(M, C)                                                                                   \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))                                     \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))                                      \
  M(C, Partial<models::SystemSettings>, Find, (const Ctx&, const Filter&, const FindOptions&), (override))     \
  M(C, Result<std::optional<models::SystemSetting>>, FindOne, (const Ctx&, const Filter&, const FindOptions&), \
    (override))                                                                                                \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const models::SystemSetting&), (override))                 \
  M(C, errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override))                       \
  M(C, Result<bool>, UpdateMatched, (const Ctx&, const Filter&, const Update&), (override))

class MockSystemSettingsRepository : public SystemSettingsRepository {
 public:
  MockSystemSettingsRepository();
  ~MockSystemSettingsRepository() override;
  KOVA_SYSTEM_SETTINGS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockSystemSettingsRepository)
};

// The list type is passed separately because the macro can't derive it: one record is already
// called WiegandInSettings, and several are WiegandInSettingsPlural.
#define KOVA_WIEGAND_IN_SETTINGS_REPOSITORY_MOCKS(M, C) \
  KOVA_MOCK_COLLECTION(M, C)                            \
  KOVA_MOCK_CRUD(M, C, models::WiegandInSettings, models::WiegandInSettingsPlural)

class MockWiegandInSettingsRepository : public WiegandInSettingsRepository {
 public:
  MockWiegandInSettingsRepository();
  ~MockWiegandInSettingsRepository() override;
  KOVA_WIEGAND_IN_SETTINGS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockWiegandInSettingsRepository)
};

// No KOVA_MOCK_COLLECTION here, so this double has no Handle or UpdateRepository. The string
// parameters are matched by position alone: CreateUser takes four in a row, and the compiler won't
// notice two matchers swapped in an expectation.
#define KOVA_COMMANDER_REPOSITORY_MOCKS(M, C)                                                                 \
  M(C, errors::error, ChangePassword, (const Ctx&, const std::string&, const std::string&), (override))       \
  M(C, errors::error, CreateUser,                                                                             \
    (const Ctx&, const std::string&, const std::string&, const std::string&, const std::string&), (override)) \
  M(C, errors::error, Reconnect, (const Ctx&, const std::string&, const std::string&, const std::string&), (override))

class MockCommanderRepository : public CommanderRepository {
 public:
  MockCommanderRepository();
  ~MockCommanderRepository() override;
  KOVA_COMMANDER_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockCommanderRepository)
};

}  // namespace kova::dal::mgo

// NiceMock keeps quiet about calls without an expectation and StrictMock fails the test on them;
// extern stops both from being instantiated in each test that names them.
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockSystemSettingsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockWiegandInSettingsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockCommanderRepository);
