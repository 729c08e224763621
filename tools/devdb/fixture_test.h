/*
 * Starts a fresh devdb server and a signed-in libmongoc client for each test, and turns JSON text
 * into commands and replies into Value objects. Commands go from a test through the fixture's Cmd
 * to the Client, which returns error replies as ordinary values, so tests check fields instead of
 * catching errors. Find and FindIds go through a driver cursor instead. The server shares the
 * process with the test, so its memory, descriptors and CPU time count as the test's own.
 */
#pragma once
// Test fixture: a devdb server in this process and libmongoc clients talking to it.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/devdb/console_logger.h"
#include "tools/devdb/server.h"

namespace kova::tools::devdb {

inline bson_t* Json(const std::string& json) {
  bson_error_t err;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  // A parse failure is recorded without ending the test, and an empty document is returned, so
  // callers can go on. Either way the caller owns the result and must pass it to bson_destroy.
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  return b ? b : bson_new();
}

inline Value JsonValue(const std::string& json) {
  bson_t* b = Json(json);
  Value v = FromBson(b);
  bson_destroy(b);
  return v;
}

inline std::string Relaxed(const Value& v) {
  bson_t b = BSON_INITIALIZER;
  AppendDoc(&b, v);
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  // libbson allocates the text, so it is copied before bson_free releases it.
  std::string out = s;
  bson_free(s);
  bson_destroy(&b);
  return out;
}

// The code Client::Cmd gives when the driver could not authenticate.
constexpr int kDriverAuthFailed = -18;

// Owns one driver handle. The two convenience forms of Cmd build a bson_t, pass it to the bson_t
// form and destroy it afterwards.
struct Client {
  mongoc_client_t* c = nullptr;
  explicit Client(const std::string& uri) {
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
    EXPECT_NE(u, nullptr) << err.message;
    c = mongoc_client_new_from_uri(u);
    // The driver client keeps its own copy of the URI, so this one can go at once.
    mongoc_uri_destroy(u);
  }
  ~Client() { mongoc_client_destroy(c); }
  // A copy would destroy the same handle a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs a command; the reply (an error reply too) as a value.
  Value Cmd(const std::string& db, const std::string& json) {
    bson_t* cmd = Json(json);
    Value v = Cmd(db, cmd);
    bson_destroy(cmd);
    return v;
  }

  // The same for a command built as a value (JSON cannot write every filter: libbson reads
  // {"$type": ...} as a binary value).
  Value Cmd(const std::string& db, const Value& command) {
    bson_t cmd = BSON_INITIALIZER;
    AppendDoc(&cmd, command);
    Value v = Cmd(db, &cmd);
    bson_destroy(&cmd);
    return v;
  }

  Value Cmd(const std::string& db, const bson_t* cmd) {
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c, db.c_str(), cmd, nullptr, &reply, &err);
    // The driver initialises the reply on failure too, so it can be read and must be destroyed on
    // both paths.
    Value v = FromBson(&reply);
    // An error reply from the server arrives with fields and is returned untouched. Only a failure
    // that left the reply empty, such as a lost connection, gets a reply built here from the
    // driver's error.
    if (!ok && v.doc.empty()) {
      v.Set("ok", Value::Double(0));
      // Driver error codes have meaning only within their domain, so both are compared.
      bool auth = err.domain == MONGOC_ERROR_CLIENT && err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
      v.Set("code", Value::Int32(auth ? kDriverAuthFailed : static_cast<std::int32_t>(err.code)));
      v.Set("errmsg", Value::Str(err.message));
    }
    bson_destroy(&reply);
    return v;
  }
};

class DevdbTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "root";
  static constexpr const char* kRootPassword = "r00t-pw";

  static void SetUpTestSuite() {
    mongoc_init();
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          // A lower level is more severe in libmongoc: errors, critical messages and warnings are
          // printed, the chattier levels dropped.
          if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  }

  // Users keyed with the least iteration count: every client signs in four times faster.
  void SetUp() override {
    Options o;
    o.scram_iterations = kMinScramIterations;
    StartServer(o);
  }

  // These fields override whatever the caller set; other options, such as max_connections, pass
  // through. The client is made only after a successful start because its URI needs the server's
  // address.
  void StartServer(Options o) {
    o.port = 0;
    o.root_user = kRoot;
    o.root_password = kRootPassword;
    o.ttl_monitor_sec = 1;
    server_ = std::make_unique<Server>(o, std::make_shared<ConsoleLogger>(logger::Level::Error));
    ASSERT_EQ(server_->Start(), nullptr);
    client_ = std::make_unique<Client>(Uri(kRoot, kRootPassword));
  }

  void TearDown() override {
    // The client goes first, while the server it is connected to still exists.
    client_.reset();
    server_.reset();
  }

  // User and password are inserted without percent-encoding, so they must not hold characters such
  // as "@" or ":". The extra part is appended to the query and must begin with "&".
  std::string Uri(const std::string& user, const std::string& password, const std::string& extra = "") const {
    return "mongodb://" + user + ":" + password + "@" + server_->address() + "/?replicaSet=rs0&authSource=admin" +
           extra;
  }

  Value Cmd(const std::string& json, const std::string& db = "kova") { return client_->Cmd(db, json); }

  void Insert(const std::string& coll, const std::string& docs_json) {
    Value r = Cmd(R"({"insert": ")" + coll + R"(", "documents": )" + docs_json + "}");
    ASSERT_EQ(r.Get("ok")->Number(), 1) << Relaxed(r);
    // A refused document is listed in writeErrors while ok can still be 1, so both are checked.
    ASSERT_EQ(r.Get("writeErrors"), nullptr) << Relaxed(r);
  }

  // Every document of a find with this filter and these options, through libmongoc's cursor.
  std::vector<Value> Find(const std::string& coll, const std::string& filter, const std::string& opts = "{}") {
    return Find(coll, JsonValue(filter), opts);
  }

  std::vector<Value> Find(const std::string& coll, const Value& filter, const std::string& opts = "{}") {
    mongoc_collection_t* c = mongoc_client_get_collection(client_->c, "kova", coll.c_str());
    bson_t f = BSON_INITIALIZER;
    AppendDoc(&f, filter);
    bson_t* o = Json(opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &f, o, nullptr);
    // The cursor owns this document and may reuse it on the next step, so each one is converted
    // inside the loop.
    const bson_t* doc;
    std::vector<Value> out;
    while (mongoc_cursor_next(cur, &doc)) out.push_back(FromBson(doc));
    bson_error_t err;
    // The loop ends in the same way on exhaustion and on failure; only this check tells them
    // apart.
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    bson_destroy(&f);
    bson_destroy(o);
    mongoc_collection_destroy(c);
    return out;
  }

  std::vector<std::string> FindIds(const std::string& coll, const std::string& filter, const std::string& opts = "{}") {
    return FindIds(coll, JsonValue(filter), opts);
  }

  std::vector<std::string> FindIds(const std::string& coll, const Value& filter, const std::string& opts = "{}") {
    std::vector<std::string> ids;
    // Reads the string member of the value, so it suits collections whose _id values are strings.
    // A document without _id shows as "?".
    for (const auto& d : Find(coll, filter, opts)) ids.push_back(d.Get("_id") ? d.Get("_id")->s : "?");
    return ids;
  }

  // Gives 0 when the reply has no top-level code. A reply whose only errors are inside writeErrors
  // therefore also gives 0, and tests of writes look there separately.
  static int Code(const Value& reply) {
    const Value* c = reply.Get("code");
    return c ? static_cast<int>(c->i) : 0;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace kova::tools::devdb
