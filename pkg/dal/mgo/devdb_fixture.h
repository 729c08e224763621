#pragma once
// Tests against a kova-devdb process on a free port of 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dal/mgo/devdb_process.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/logger/testing.h"

namespace kova::dal::mgo::testing {

inline constexpr const char* kRoot = "root";
inline constexpr const char* kRootPassword = "r00t-pw";

// One devdb server; stopped when destroyed.
class DevDB {
 public:
  explicit DevDB(std::filesystem::path dbpath, int port = 0) : dbpath_(std::move(dbpath)) { Start(port); }
  ~DevDB() { Stop(); }

  void Start(int port) {
    ASSERT_TRUE(process_.Start(KOVA_DEVDB_BIN,
                               {"--port", std::to_string(port), "--root-user", kRoot, "--root-password", kRootPassword,
                                "--ttl-monitor-sec", "1", "--dbpath", dbpath_.string(), "--log-level", "error"}))
        << "devdb did not start";
    port_ = process_.port();
  }
  void Stop() { process_.Stop(); }
  void Restart() {
    Stop();
    Start(port_);
  }
  const std::string& address() const { return process_.address(); }
  std::string Uri() const { return "mongodb://" + address() + "/?replicaSet=rs0"; }

 private:
  std::filesystem::path dbpath_;
  DevDBProcess process_;
  int port_ = 0;
};

// Polls `ok` until it holds or ten seconds pass.
inline bool Eventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

class StorageTest : public ::testing::Test {
 protected:
  // A devdb server in a fresh directory (devdb_fixture_testing.cpp).
  void SetUp() override;
  void TearDown() override;

  std::vector<Option> ProdOptions(const std::string& name = "kova") const;
  std::vector<Option> ReplicaOptions(const std::string& name = "kova_replica") const { return ProdOptions(name); }

  PersistentPtr Open(std::vector<Option> extra = {});

  // A client of the server for checks made around the storage.
  Doc Command(const std::string& db, const Doc& cmd, bool must = true);
  // The documents of a collection.
  std::vector<Doc> All(const std::string& db, const std::string& coll, const Doc& filter = Doc());

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<DevDB> server_;
  std::shared_ptr<logger::RecordingLogger> log_;
};

// A document from relaxed JSON.
inline Doc J(const std::string& json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? *d : Doc();
}

}  // namespace kova::dal::mgo::testing
