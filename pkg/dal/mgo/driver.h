#pragma once
// Owning wrappers around libmongoc handles, and driver failures as error values.
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/dal/queries/doc.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::dal::mgo {

using queries::Doc;

// Calls mongoc_init once per process and mongoc_cleanup at its end, with the driver's own log
// lines going through `log` (when given; else the last logger given, or the default logger).
void InitDriver(logger::LoggerPtr log = nullptr);

// A failure reported by libmongoc or by the server, with its text unchanged.
class DriverError final : public errors::Value {
 public:
  DriverError(std::uint32_t domain, std::uint32_t code, std::string message, Doc reply = Doc())
      : domain_(domain), code_(code), message_(std::move(message)), reply_(std::move(reply)) {}
  std::string Text() const override { return message_; }
  std::uint32_t domain() const { return domain_; }
  std::uint32_t code() const { return code_; }
  // The server's reply, when the failure came with one.
  const Doc& reply() const { return reply_; }
  // True for an error the server answered (command or write error).
  bool IsServerError() const;

 private:
  std::uint32_t domain_;
  std::uint32_t code_;
  std::string message_;
  Doc reply_;
};

errors::error FromBsonError(const bson_error_t& err, const bson_t* reply = nullptr);
// The driver error inside `err`, or null.
const DriverError* AsDriverError(const errors::error& err);
// True when `err` is a server error with this code.
bool HasServerCode(const errors::error& err, std::uint32_t code);
inline constexpr std::uint32_t kDuplicateKey = 11000;
bool IsDuplicateKey(const errors::error& err);

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
struct ChangeStreamDeleter {
  void operator()(mongoc_change_stream_t* s) const { mongoc_change_stream_destroy(s); }
};
using ChangeStreamPtr = std::unique_ptr<mongoc_change_stream_t, ChangeStreamDeleter>;
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* r) const { mongoc_read_prefs_destroy(r); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

class Pool;

// A client taken from a pool, given back when this is destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<const Pool> pool, mongoc_client_t* client) : pool_(std::move(pool)), client_(client) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), client_(other.client_) { other.client_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<const Pool> pool_;
  mongoc_client_t* client_;
};

// A thread-safe pool of clients of one deployment.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  virtual ~Pool() = default;
  // Takes ownership of a pool made by mongoc_client_pool_new.
  explicit Pool(mongoc_client_pool_t* pool) : pool_(pool) {}
  Lease Pop() const { return Lease(shared_from_this(), mongoc_client_pool_pop(pool_.get())); }
  // Whether a call may go to the deployment now: while it is known to have no writable server,
  // a call waits for one within the context's time and the pool's own limit, then fails, so
  // that calls made during an outage end soon rather than after the driver's time-outs.
  virtual errors::error Reachable(const context::Context&) const { return nullptr; }
  void Push(mongoc_client_t* c) const { mongoc_client_pool_push(pool_.get(), c); }
  mongoc_client_pool_t* get() const { return pool_.get(); }

 protected:
  // Destroys the libmongoc pool before the members of a derived class go.
  void DestroyNow() { pool_.reset(); }

 private:
  std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool_;
};

// Read and write settings of a collection handle; unset ones keep the client's.
struct CollectionOptions {
  std::optional<mongoc_read_mode_t> ReadMode;
  std::optional<std::string> ReadConcern;  // "majority", "local", ...
  std::optional<std::int32_t> WriteConcernW;
  std::optional<bool> Journal;
};

// One database of a connected deployment: what the storage calls a database handle.
class Database {
 public:
  Database(std::shared_ptr<const Pool> pool, std::string name) : pool_(std::move(pool)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::shared_ptr<const Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<const Pool> pool_;
  std::string name_;
};
using DB = std::shared_ptr<const Database>;

// A collection of a database; each use takes a client from the pool for its duration.
class CollectionHandle {
 public:
  CollectionHandle() = default;
  CollectionHandle(DB db, std::string name, CollectionOptions options = {})
      : db_(std::move(db)), name_(std::move(name)), options_(std::move(options)) {}
  const DB& db() const { return db_; }
  const std::string& name() const { return name_; }
  explicit operator bool() const { return db_ != nullptr; }

  // A client and a handle on this collection in it, for one operation.
  struct Use {
    Lease lease;
    CollectionPtr coll;
    mongoc_collection_t* get() const { return coll.get(); }
  };
  Use Open() const;

 private:
  DB db_;
  std::string name_;
  CollectionOptions options_;
};

// The bounds a context puts on one call: an error when it has already ended, else the
// options with "maxTimeMS" set from its remaining time when it has a deadline.
errors::error Bound(const context::Context& ctx, Doc& opts);

}  // namespace kova::dal::mgo
