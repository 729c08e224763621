/*
 * Connects libmongoc to the storage's own logging, errors, pools and deadlines. InitDriver has to
 * run before other driver calls; it stores the logger that DriverLog reads under the same mutex,
 * then starts the library once. An operation opens a CollectionHandle, which leases a client and
 * applies the handle's options, and the client returns to its pool when the lease ends. Failures
 * become DriverError values, which the code checks recognise by domain and code together.
 */
#include "pkg/dal/mgo/driver.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kova::dal::mgo {

namespace {

std::mutex g_log_mu;
logger::LoggerPtr g_log;

logger::Level LevelOf(mongoc_log_level_t level) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: return logger::Level::Error;
    case MONGOC_LOG_LEVEL_WARNING: return logger::Level::Warn;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: return logger::Level::Info;
    default: return logger::Level::Debug;
  }
}

// The driver's own lines, at our levels, through the logger the storage was given.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level == MONGOC_LOG_LEVEL_TRACE) return;
  logger::LoggerPtr log;
  {
    // Only the pointer is copied under the lock: the write itself runs unlocked, and the copy
    // keeps the logger alive if InitDriver replaces it meanwhile.
    std::lock_guard lock(g_log_mu);
    log = g_log;
  }
  if (!log) log = logger::Default();
  auto lvl = LevelOf(level);
  if (log->Enabled(lvl)) log->Write(lvl, fmt::format("[MONGOC {}] {}", domain ? domain : "", message ? message : ""));
}

struct DriverLife {
  DriverLife() {
    mongoc_log_trace_disable();
    // Set before mongoc_init and removed after mongoc_cleanup, so lines logged during either still
    // reach DriverLog.
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
  }
  ~DriverLife() {
    mongoc_cleanup();
    mongoc_log_set_handler(nullptr, nullptr);
  }
};
}  // namespace

void InitDriver(logger::LoggerPtr log) {
  if (log) {
    std::lock_guard lock(g_log_mu);
    g_log = std::move(log);
  }
  // Built on the first call only, after the logger is stored; later calls can change just the
  // logger.
  static DriverLife life;
}

bool DriverError::IsServerError() const {
  return domain_ == MONGOC_ERROR_SERVER || domain_ == MONGOC_ERROR_WRITE_CONCERN || domain_ == MONGOC_ERROR_QUERY ||
         domain_ == MONGOC_ERROR_COLLECTION || domain_ == MONGOC_ERROR_COMMAND;
}

errors::error FromBsonError(const bson_error_t& err, const bson_t* reply) {
  Doc r = reply && !bson_empty(reply) ? Doc::Copy(reply) : Doc();
  return std::make_shared<DriverError>(err.domain, err.code, err.message, std::move(r));
}

const DriverError* AsDriverError(const errors::error& err) { return dynamic_cast<const DriverError*>(err.get()); }

bool HasServerCode(const errors::error& err, std::uint32_t code) {
  const DriverError* d = AsDriverError(err);
  // Client-side failures have code numbers of their own, so a code counts only with a server
  // domain.
  return d && d->IsServerError() && d->code() == code;
}

bool IsDuplicateKey(const errors::error& err) { return HasServerCode(err, kDuplicateKey); }

Lease::~Lease() {
  // A moved-from lease holds null and gives nothing back, so a client is pushed once.
  if (client_) pool_->Push(client_);
}

CollectionHandle::Use CollectionHandle::Open() const {
  // Waits while all clients of a full pool are leased.
  Lease lease = db_->pool()->Pop();
  CollectionPtr coll(mongoc_client_get_collection(lease.get(), db_->name().c_str(), name_.c_str()));
  if (options_.ReadMode) {
    ReadPrefsPtr prefs(mongoc_read_prefs_new(*options_.ReadMode));
    // libmongoc copies the preferences, as it does the concerns below, so the local ones can be
    // freed.
    mongoc_collection_set_read_prefs(coll.get(), prefs.get());
  }
  if (options_.ReadConcern) {
    mongoc_read_concern_t* rc = mongoc_read_concern_new();
    mongoc_read_concern_set_level(rc, options_.ReadConcern->c_str());
    mongoc_collection_set_read_concern(coll.get(), rc);
    mongoc_read_concern_destroy(rc);
  }
  if (options_.WriteConcernW || options_.Journal) {
    mongoc_write_concern_t* wc = mongoc_write_concern_new();
    if (options_.WriteConcernW) mongoc_write_concern_set_w(wc, *options_.WriteConcernW);
    if (options_.Journal) mongoc_write_concern_set_journal(wc, *options_.Journal);
    mongoc_collection_set_write_concern(coll.get(), wc);
    mongoc_write_concern_destroy(wc);
  }
  // The collection is declared after the lease in Use and so is destroyed first, while its client
  // is still held.
  return Use{std::move(lease), std::move(coll)};
}

errors::error Bound(const context::Context& ctx, Doc& opts) {
  if (auto err = ctx.Error()) return err;
  if (auto left = ctx.Remaining()) {
    // Zero would mean no limit to the server, so a deadline with 0 ms left is sent as 1.
    auto ms = std::max<std::int64_t>(1, left->count());
    if (!bson_has_field(opts.get(), "maxTimeMS")) BSON_APPEND_INT64(opts.get(), "maxTimeMS", ms);
  }
  return nullptr;
}

}  // namespace kova::dal::mgo
