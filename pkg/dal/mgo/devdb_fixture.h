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
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kova-store-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "db");
    server_ = std::make_unique<DevDB>(dir_ / "db");
    log_ = std::make_shared<logger::RecordingLogger>();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<Option> ProdOptions(const std::string& name = "kova") const {
    return {DBName(name),
            ConnectionString(server_->Uri()),
            WithCredential(kRoot, kRootPassword),
            WithServerSelectionTimeout(std::chrono::seconds(5)),
            WithConnectTimeout(std::chrono::seconds(2)),
            WithSocketTimeout(std::chrono::seconds(10)),
            SetMaxPoolSize(20)};
  }
  std::vector<Option> ReplicaOptions(const std::string& name = "kova_replica") const { return ProdOptions(name); }

  PersistentPtr Open(std::vector<Option> extra = {}) {
    auto options = ProdOptions();
    options.insert(options.end(), extra.begin(), extra.end());
    auto p = NewPersistent(context::Background(), log_, options);
    EXPECT_TRUE(p.ok()) << errors::Text(p.err());
    return p.ok() ? *p : nullptr;
  }

  // A client of the server for checks made around the storage.
  Doc Command(const std::string& db, const Doc& cmd, bool must = true) {
    InitDriver();
    UriPtr uri(mongoc_uri_new(("mongodb://root:r00t-pw@" + server_->address() + "/?replicaSet=rs0").c_str()));
    ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(client.get(), db.c_str(), cmd.get(), nullptr, &reply, &err);
    Doc out = Doc::Copy(&reply);
    bson_destroy(&reply);
    if (must) {
      EXPECT_TRUE(ok) << err.message;
    }
    return out;
  }
  // The documents of a collection.
  std::vector<Doc> All(const std::string& db, const std::string& coll, const Doc& filter = Doc()) {
    InitDriver();
    UriPtr uri(mongoc_uri_new(("mongodb://root:r00t-pw@" + server_->address() + "/?replicaSet=rs0").c_str()));
    ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    CollectionPtr c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
    CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
    std::vector<Doc> out;
    const bson_t* d = nullptr;
    while (mongoc_cursor_next(cur.get(), &d)) out.push_back(Doc::Copy(d));
    return out;
  }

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
