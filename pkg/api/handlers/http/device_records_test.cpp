// The terminal record handlers where storage fails after something was found: the answers and
// the audit entries written on the way out.
#include "pkg/api/handlers/http/device_records.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/api/server/http/testing.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::http {
namespace {

using kova::models::Device;

// Two stored terminals; writes and deletions fail when told to.
class FakeDevices final : public component::DevicesComponent {
 public:
  // Both records start out linked to template "old", so a test can tell a link that was changed
  // from the one held before.
  FakeDevices() {
    for (const char* id : {"dev1", "dev2"}) {
      Device d;
      d.ID = id;
      d.DeviceName = std::string("door ") + id;
      d.NamedConfig = kova::models::DeviceNamedConfig{"old", "old template"};
      stored.push_back(d);
    }
  }
  errors::Result<std::int64_t> Count(const context::Context&, const component::Filter&) override { return 2; }
  // Success echoes the ids and leaves the records in place, so a later call in the same test still
  // finds both terminals.
  errors::Result<std::vector<std::string>> DeactivateMany(const context::Context&, const std::vector<std::string>& ids,
                                                          const kova::models::Devices&) override {
    if (failWrites) return errors::error(errors::Wrap(errors::New("storage down")));
    return ids;
  }
  errors::error DeactivateOne(const context::Context&, const std::string&, const Device&) override { return nullptr; }
  // The filter is ignored: any lookup finds a copy of "dev1", so the answer for an unknown
  // terminal cannot be reached through this fake.
  errors::Result<std::optional<Device>> Get(const context::Context&, const component::Filter&) override {
    return std::optional<Device>(stored[0]);
  }
  // Both records come back whatever ids the filter names. Asking for "dev1", "dev2" and "dev3"
  // therefore yields two records, which makes "dev3" the id without a terminal.
  errors::Result<kova::models::Devices> List(const context::Context&, const component::Filter&,
                                             const component::FindOptions&) override {
    return stored;
  }
  errors::Result<std::pair<kova::models::Devices, std::int64_t>> ListWithCount(const context::Context&,
                                                                               const component::Filter&,
                                                                               const component::FindOptions&) override {
    return std::make_pair(stored, std::int64_t{2});
  }
  dal::mgo::Partial<std::optional<Device>> SetName(const context::Context&, const std::string&,
                                                   const std::string&) override {
    return {stored[0], nullptr};
  }
  // A successful update is not written to the stored records, so the next request again sees
  // "dev1" linked to "old".
  errors::error Update(const context::Context&, const component::Filter&, const component::DeviceUpdate&) override {
    return failWrites ? errors::Wrap(errors::New("storage down")) : nullptr;
  }

  // Order matters: the single-record methods return the first element, which is "dev1".
  kova::models::Devices stored;
  // Read at call time by DeactivateMany and Update, so it can be switched after the handler is
  // built. DeactivateOne and SetName succeed regardless of it.
  bool failWrites = false;
};

// Keeps a copy of what each Create call was given, in call order, and reports success, so a test
// sees exactly what the handler wanted written.
class RecordingAudit final : public component::AuditLogsComponent {
 public:
  struct Entry {
    // Empty when the entry named no terminal.
    std::optional<Device> device;
    std::optional<std::string> before, after;
    std::string action, result;
  };
  errors::error Create(const context::Context&, const kova::models::Resourcer& resource,
                       const component::AuditValue& old_value, const component::AuditValue& new_value,
                       const kova::models::AuditAction& action, const kova::models::Result& result) override {
    Entry e{std::nullopt, old_value.json(), new_value.json(), action, result};
    // The resource arrives as its base type. It counts as a terminal when it is a device reference
    // whose pointer is not null; the record is copied because the referenced one may be gone by
    // the time the test looks at the entry.
    if (const auto* ref = dynamic_cast<const kova::models::ResourceRef<Device>*>(&resource); ref && ref->get()) {
      e.device = *ref->get();
    }
    // The entry is complete before the lock is taken, so the lock covers just the append. Tests
    // read the entries without it, after the handler call has returned.
    std::lock_guard lock(mu_);
    entries.push_back(std::move(e));
    return nullptr;
  }
  errors::error Export(const context::Context&, io_engine::Writer&, const api::models::ExportAuditLogsQuery&) override {
    return nullptr;
  }
  errors::Result<std::pair<kova::models::AuditLogs, std::int64_t>> Get(
      const context::Context&, const api::models::ListAuditLogsRequestQuery&) override {
    return std::make_pair(kova::models::AuditLogs{}, std::int64_t{0});
  }

  std::vector<Entry> entries;

 private:
  std::mutex mu_;
};

class DeviceRecordsTest : public ::testing::Test {
 protected:
  // The view and the validator are null, so tests built on this fixture must stay on paths that
  // use neither.
  DeviceRecordsHandler Handler() {
    // Finds a template named "new template" for whatever id is asked, so a link is not refused
    // here for want of a template.
    component::TemplateLookup templates = [](const context::Context&, const std::string& id)
        -> errors::Result<std::optional<kova::models::DeviceConfigTemplate>> {
      kova::models::DeviceConfigTemplate t;
      t.ID = id;
      t.Name = "new template";
      return std::optional(t);
    };
    return DeviceRecordsHandler({devices, nullptr, templates, audit, nullptr, log});
  }
  // A request on terminal "dev1" with a body.
  static void For(web::Request& r, std::string body) {
    // The handler is called directly, with no router to take the variable from the path, so it is
    // set by hand.
    r.vars["deviceID"] = "dev1";
    r.SetBody(std::move(body));
  }

  // The fixture and the handler share these objects, which lets a test change the fake or read the
  // entries between two calls. GoogleTest builds a fresh fixture for each test.
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  web::RecordingWriter w;
};

// Sends the same link request twice, first with storage working and then failing. Since the fake
// does not keep the first link, the second request also starts from "old", and its entry must
// still show "old".
TEST_F(DeviceRecordsTest, ALinkThatCouldNotBeStoredIsAuditedWithTheLinkAsItWas) {
  auto handler = Handler();
  web::Request stored("PUT", "/api/devices/dev1");
  For(stored, R"({"namedConfigId":"new"})");
  EXPECT_EQ(handler.Update(w, stored)->HTTPCode(), 200);
  ASSERT_EQ(audit->entries.size(), 1u);
  // ASSERT stops the test here if either optional is empty; the next line dereferences both.
  ASSERT_TRUE(audit->entries[0].device && audit->entries[0].device->NamedConfig);
  EXPECT_EQ(audit->entries[0].device->NamedConfig->ID, "new") << "the entry names the terminal with its new link";
  EXPECT_EQ(audit->entries[0].result, "success");

  devices->failWrites = true;
  web::Request failed("PUT", "/api/devices/dev1");
  For(failed, R"({"namedConfigId":"new"})");
  EXPECT_EQ(handler.Update(w, failed)->HTTPCode(), 500);
  ASSERT_EQ(audit->entries.size(), 2u);
  const auto& entry = audit->entries[1];
  EXPECT_EQ(entry.result, "failed");
  ASSERT_TRUE(entry.device && entry.device->NamedConfig);
  EXPECT_EQ(entry.device->NamedConfig->ID, "old") << "a link that was not stored is not reported as made";
  // Nothing was stored, so the entry must show no change between the old and the new value.
  EXPECT_EQ(entry.before, entry.after);
}

// Deletes in bulk twice: with storage failing, both records found are audited as failed; with
// storage working and one unknown id, the answer is partial.
TEST_F(DeviceRecordsTest, AFailedDeletionAuditsEveryRecordFoundAsFailed) {
  auto handler = Handler();
  devices->failWrites = true;
  web::Request r("POST", "/api/devices/deleteMany");
  For(r, R"({"ids":["dev1","dev2"]})");
  EXPECT_EQ(handler.DeleteMany(w, r)->HTTPCode(), 500);
  ASSERT_EQ(audit->entries.size(), 2u);
  for (const auto& e : audit->entries) {
    EXPECT_EQ(e.action, "delete_device");
    EXPECT_EQ(e.result, "failed");
    EXPECT_TRUE(e.device);
  }

  devices->failWrites = false;
  // Drops the two failed entries, so the count below covers the second request alone.
  audit->entries.clear();
  web::Request partly("POST", "/api/devices/deleteMany");
  For(partly, R"({"ids":["dev1","dev2","dev3"]})");
  auto answer = handler.DeleteMany(w, partly);
  EXPECT_EQ(answer->HTTPCode(), 206);
  // A 206 still carries an error as its payload. std::get throws if the payload holds another
  // alternative, which fails the test too.
  EXPECT_TRUE(errors::IsCause(std::get<errors::error>(answer->GetPayload()), {errors::cause::DevicePartiallyDeleted}));
  // Three ids were asked for but two records found, so "dev3" leaves no entry.
  ASSERT_EQ(audit->entries.size(), 2u);
  for (const auto& e : audit->entries) EXPECT_EQ(e.result, "success") << "the records found were deleted";
}

}  // namespace
}  // namespace kova::api::handlers::http
