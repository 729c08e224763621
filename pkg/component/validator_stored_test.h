#pragma once
// The stored users and card formats the validator's tests check against; compiled once, in
// validator_stored_test.cpp.
#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/component/validator.h"
#include "pkg/dal/mgo/mocks_settings.h"
#include "pkg/dal/mgo/mocks_users.h"

namespace kova::component::validator_fixture {

using errors::cause::Code;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
namespace mgo = dal::mgo;
namespace fmtc = errors::format;

// Stored: user "u0000000000000000001" ("taken") holding card 555; formats "fmt-fc" (facility code
// of 3 digits) and "fmt-nofc" (none).
struct Stored {
  std::shared_ptr<NiceMock<mgo::MockPersistent>> storage = std::make_shared<NiceMock<mgo::MockPersistent>>();
  std::shared_ptr<NiceMock<mgo::MockUsersRepository>> users = std::make_shared<NiceMock<mgo::MockUsersRepository>>();
  std::shared_ptr<NiceMock<mgo::MockWiegandInSettingsRepository>> formats =
      std::make_shared<NiceMock<mgo::MockWiegandInSettingsRepository>>();
  int cardReads = 0;
  ValidatorComponentPtr v;

  Stored();
};

models::UserCard Card(std::optional<std::string> format, std::optional<std::uint64_t> id,
                      std::optional<std::uint64_t> fc = std::nullopt);

// The outcome as "<cause>" or "<cause>/<format>:<args>"; "ok" for none.
std::string Outcome(const errors::error& err);

}  // namespace kova::component::validator_fixture
