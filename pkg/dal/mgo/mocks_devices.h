/*
 * Lets tests stand in for the device and device template repositories with GoogleMock objects.
 * Each method list is a macro that takes another macro and a class name, so the same list declares
 * the methods in the class here and defines them in mocks_devices_testing.cpp. The extern lines at
 * the end make tests link to the NiceMock and StrictMock forms built there.
 */
#pragma once
// GoogleMock doubles of the terminal and template repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

#define KOVA_DEVICES_REPOSITORY_MOCKS(M, C)                                    \
  KOVA_MOCK_COLLECTION(M, C)                                                   \
  M(C, errors::error, BulkUpdate, (const Ctx&, const BulkWriter&), (override)) \
  KOVA_MOCK_CRUD(M, C, models::Device, models::Devices)                        \
  M(C, errors::error, UpdateMany, (const Ctx&, const Filter&, const Update&), (override))

class MockDevicesRepository : public DevicesRepository {
 public:
  // Only declared, because an inline body would make each including unit compile the set-up of all
  // the mocked methods.
  MockDevicesRepository();
  ~MockDevicesRepository() override;
  KOVA_DEVICES_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockDevicesRepository)
};

// Spelled out rather than taken from KOVA_MOCK_CRUD, which would add DeleteMany and UpdateOne; an
// entry marked override fails to compile if the base has no such virtual method.
#define KOVA_DEVICE_CONFIG_TEMPLATE_REPOSITORY_MOCKS(M, C)                                                       \
  KOVA_MOCK_COLLECTION(M, C)                                                                                     \
  M(C, Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override))                            \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))                                        \
  M(C, Result<models::DeviceConfigTemplates>, Find, (const Ctx&, const Filter&, const FindOptions&), (override)) \
  M(C, Result<std::optional<models::DeviceConfigTemplate>>, FindOne, (const Ctx&, const Filter&), (override))    \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const models::DeviceConfigTemplate&), (override))

class MockDeviceConfigTemplateRepository : public DeviceConfigTemplateRepository {
 public:
  MockDeviceConfigTemplateRepository();
  ~MockDeviceConfigTemplateRepository() override;
  KOVA_DEVICE_CONFIG_TEMPLATE_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockDeviceConfigTemplateRepository)
};

}  // namespace kova::dal::mgo

// These stand outside kova::dal::mgo because an explicit instantiation of a testing template must
// be in a namespace that encloses testing.
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockDevicesRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockDeviceConfigTemplateRepository);
