/*
 * Runs the users service against a real development database, so tests can check what is stored,
 * exported and audited. SetUp opens the storage, stores a card format and then builds the pool,
 * the file engine and the service on top. Tests put users in with Seed, act through Export and
 * Import, and read the results back with Stored, One and Audits. Visible turns users into strings
 * that compare in one step.
 */
#pragma once
// The users service over devdb with no terminals, for the tests of its writes, imports and exports.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/api/models/users.h"
#include "pkg/component/startup.h"
#include "pkg/component/users.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/io-engine/engine.h"
#include "pkg/shared/guid/guid.h"

namespace kova::component::testing {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using dal::mgo::testing::Eventually;
using errors::cause::Code;
using Rows = std::vector<std::vector<std::string>>;

// The users service over devdb with no terminals, with the worker pool, the audit trail, the
// validator and the file engine of the server.
class UsersFilesTest : public dal::mgo::testing::StorageTest {
 protected:
  // The most rows one import takes in these tests.
  static constexpr std::int64_t kImportMaxRows = 200;

  void SetUp() override {
    StorageTest::SetUp();
    storage_ = Open();
    // A fatal assertion here ends SetUp and skips the test body, but TearDown still runs, hence
    // its null checks.
    ASSERT_TRUE(storage_);
    // Cards refer to a format by its id, so one has to be stored before Card can be used.
    auto format = DefaultWiegandFormats().front();
    auto id = storage_->WiegandInSettings()->InsertOne(ctx_, format);
    ASSERT_TRUE(id.ok());
    format_ = *id;
    formatHasFacility_ = format.FacilityCodeLen > 0;
    // Two workers run the push jobs, so audit records of bulk writes can appear in any order.
    auto p =
        pool::New(ctx_, {pool::Size(8), pool::Workers(2), pool::Queue(8), pool::TaskTimeout(std::chrono::seconds(10)),
                         pool::WorkerIdleTimeout(std::chrono::seconds(1))});
    ASSERT_TRUE(p.ok());
    pool_ = *p;
    auto rules = validator::New({{}, {{"recogMode", {"FaceOrIris", "Iris", "Face"}}}});
    ASSERT_TRUE(rules.ok());
    engine_ = io_engine::NewEngine({',', 1});
    audit_ = NewAuditLogsComponent(storage_->AuditLogs(), engine_, log_);
    // The integrator is null, and events and images are not set; this is enough because there are
    // no terminals to push to. A test that needs one of them has to supply it.
    users_ = NewUsersComponent({.storage = storage_,
                                .integrator = nullptr,
                                .audit = audit_,
                                .auth = std::make_shared<PasswordHasher>(4),
                                .pool = pool_,
                                .logger = log_,
                                .engine = engine_,
                                .validator = NewValidatorComponent(storage_, *rules, log_),
                                .importMaxRows = kImportMaxRows});
  }
  void TearDown() override {
    // The pool goes first, because its jobs still use the storage through the service.
    if (pool_) pool_->Shutdown();
    if (storage_) {
      EXPECT_EQ(storage_->Shutdown(ctx_), nullptr);
    }
    StorageTest::TearDown();
  }

  // The facility code is set only when the stored format has room for one, so the card fits its
  // format.
  models::UserCard Card(std::uint64_t number) {
    models::UserCard c;
    c.FormatID = format_;
    c.CardID = number;
    if (formatHasFacility_) c.FacilityCode = 12;
    return c;
  }

  // Inserts straight into storage, past the service's checks, pushes and audit. Returns the new
  // record id, or an empty string after a recorded failure.
  std::string Seed(const models::User& u) {
    auto id = storage_->Users()->InsertOne(ctx_, u);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : std::string();
  }

  models::Users Stored() {
    auto found = storage_->Users()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    auto out = found.ok() ? *found : models::Users{};
    // Sorted by record id, so expectations do not depend on the order in which storage returns
    // users.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return out;
  }
  // Reads all users anew, so it shows the state at the time of the call.
  std::optional<models::User> One(const std::string& id) {
    for (auto& u : Stored()) {
      if (u.ID == id) return u;
    }
    return std::nullopt;
  }

  // Expects success; a test of a failing export has to call the service itself.
  std::string Export(const std::string& extension, const std::string& ids) {
    io_engine::StringWriter out;
    EXPECT_EQ(users_->Export(ctx_, out, extension, ids), nullptr);
    return out.text;
  }
  // Returns the error for the test to judge. The size limit is 1 << 20, or 1,048,576 bytes.
  errors::error Import(std::string bytes) {
    io_engine::BytesReader in(std::move(bytes));
    return users_->Import(ctx_, in, 1 << 20);
  }
  // Builds an import file with an engine of its own at default settings, separate from the one the
  // service uses. The extension must be one the engine knows, as the codec is used unchecked.
  static std::string File(const std::string& extension, const std::vector<std::string>& header, const Rows& rows) {
    auto codec = io_engine::NewEngine()->ReadWriter(extension);
    io_engine::StringWriter out;
    EXPECT_EQ((*codec)->Write(out, header, rows), nullptr);
    return out.text;
  }

  // Records of imported or bulk-updated users are written by pool jobs after the call returns, so
  // a test has to wait for them, for instance with Eventually.
  std::vector<models::AuditLog> Audits(std::string_view action) {
    auto found = storage_->AuditLogs()->Find(
        ctx_, filter::NewFilters(filter::Where("auditAction").Equal(std::string(action))), option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::vector<models::AuditLog>{};
  }

  context::Context ctx_ = context::Background();
  dal::mgo::PersistentPtr storage_;
  pool::SchedulerPtr pool_;
  io_engine::EnginePtr engine_;
  AuditLogsComponentPtr audit_;
  UsersComponentPtr users_;
  std::string format_;
  bool formatHasFacility_ = false;
};

// A minimal user without a record id; Seed returns the id that storage gives it.
inline models::User Person(std::string userID, std::string first) {
  models::User u;
  u.UserID = std::move(userID);
  u.FirstName = std::move(first);
  u.Status = "pending";
  return u;
}

// What an import must give back: the user-visible data and the cards' numbers and formats.
inline std::string Visible(const models::User& u) {
  std::string out = u.ID + "|" + u.UserID + "|" + u.FirstName + "|" + u.LastName + "|" + u.Department + "|" +
                    u.EmailAddr + "|" + u.Status + "|" + u.RecogMode + "|" + u.UserDefined3 + "|" + u.FaceCode + "|" +
                    (u.Active ? "active" : "-");
  // Each card adds a part such as "|f1:100:12" for format, number and facility code. A missing
  // number or code prints as 0 and so looks the same as a real 0, and the order of the cards
  // matters.
  for (const auto& c : u.Cards) {
    out += "|" + c.FormatID.value_or("") + ":" + std::to_string(c.CardID.value_or(0)) + ":" +
           std::to_string(c.FacilityCode.value_or(0));
  }
  return out;
}

// Keeps the order of the input, so pass lists sorted alike, as Stored returns them.
inline std::vector<std::string> VisibleAll(const models::Users& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(Visible(u));
  return out;
}

}  // namespace kova::component::testing
