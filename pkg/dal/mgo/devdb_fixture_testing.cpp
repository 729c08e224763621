// The storage fixture's steps, compiled once for every test that uses it.
#include "pkg/dal/mgo/devdb_fixture.h"

#include <unistd.h>

namespace kova::dal::mgo::testing {

void StorageTest::SetUp() {
  // The process id keeps test processes running side by side apart, and the counter keeps tests
  // within one process apart: the third test of process 812 gets "kova-store-812-2".
  dir_ = std::filesystem::temp_directory_path() /
         ("kova-store-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
  // An earlier process with the same id may have left this directory behind, and its data would
  // show up in the new server.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "db");
  server_ = std::make_unique<DevDB>(dir_ / "db");
  log_ = std::make_shared<logger::RecordingLogger>();
}

void StorageTest::TearDown() {
  // Destroying the server waits for its process to exit, so nothing is still writing to the
  // directory when it is removed.
  server_.reset();
  std::filesystem::remove_all(dir_);
}

std::vector<Option> StorageTest::ProdOptions(const std::string& name) const {
  return {DBName(name),
          ConnectionString(server_->Uri()),
          WithCredential(kRoot, kRootPassword),
          WithServerSelectionTimeout(std::chrono::seconds(5)),
          WithConnectTimeout(std::chrono::seconds(2)),
          WithSocketTimeout(std::chrono::seconds(10)),
          SetMaxPoolSize(20)};
}

PersistentPtr StorageTest::Open(std::vector<Option> extra) {
  auto options = ProdOptions();
  options.insert(options.end(), extra.begin(), extra.end());
  auto p = NewPersistent(context::Background(), log_, options);
  EXPECT_TRUE(p.ok()) << errors::Text(p.err());
  // EXPECT_TRUE records a failure without ending the test, so the caller still runs on and gets
  // null here.
  return p.ok() ? *p : nullptr;
}

Doc StorageTest::Command(const std::string& db, const Doc& cmd, bool must) {
  InitDriver();
  UriPtr uri(mongoc_uri_new(("mongodb://root:r00t-pw@" + server_->address() + "/?replicaSet=rs0").c_str()));
  ClientPtr client(mongoc_client_new_from_uri(uri.get()));
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(client.get(), db.c_str(), cmd.get(), nullptr, &reply, &err);
  // libmongoc sets the reply on failure too, so it is copied and destroyed either way; with `must`
  // false a test can inspect the error reply.
  Doc out = Doc::Copy(&reply);
  bson_destroy(&reply);
  if (must) {
    EXPECT_TRUE(ok) << err.message;
  }
  return out;
}

std::vector<Doc> StorageTest::All(const std::string& db, const std::string& coll, const Doc& filter) {
  InitDriver();
  UriPtr uri(mongoc_uri_new(("mongodb://root:r00t-pw@" + server_->address() + "/?replicaSet=rs0").c_str()));
  ClientPtr client(mongoc_client_new_from_uri(uri.get()));
  CollectionPtr c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  std::vector<Doc> out;
  // The cursor owns this document and reuses it on the next step, hence the copy of each one.
  const bson_t* d = nullptr;
  while (mongoc_cursor_next(cur.get(), &d)) out.push_back(Doc::Copy(d));
  return out;
}

}  // namespace kova::dal::mgo::testing
