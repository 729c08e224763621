/*
 * Builds the database's indexes as a list of deferred steps and runs them in order against a
 * MongoDB server. indexModels turns the field tables into models, and each model is a closure that
 * sends nothing until createIndexes applies it with a context and a database. A model without
 * options sends one create command; a model with options passes its collection and field to each
 * option, which sends its own. The first error ends the run, so the order of the list decides
 * which indexes exist after a failure.
 */
#include "pkg/dal/mgo/indexes.h"

namespace kova::dal::mgo {

namespace {

// MongoDB's code for an index that already exists with other options; withExpiry takes it as the
// cue to change the index in place.
constexpr std::uint32_t kIndexOptionsConflict = 85;

// Each name becomes its own ascending index, so an entry added here is one more index to maintain
// on inserts into transactionLogs. MongoDB field names are case-sensitive: IrisScore would not
// cover a stored irisScore.
const char* const kTransactionFields[] = {"timestamp",         "deviceGuid",  "deviceName",  "deviceSn",
                                          "transactionId",     "userGuid",    "userId",      "firstName",
                                          "lastName",          "cardId",      "pin",         "transactionType",
                                          "transactionResult", "recogMode",   "matchedEye",  "IrisScore",
                                          "FaceScore",         "FusionScore", "elapsedTime", "ipd",
                                          "userTemperature",   "createdAt"};
const char* const kUserFields[] = {"firstName", "lastName", "department"};
const char* const kDeviceFields[] = {
    "ip",     "deviceName",       "deviceType",  "hardwareVersion", "softwareVersion", "androidVersion",
    "status", "namedConfig.name", "availability"};
const char* const kAuditFields[] = {"deviceInfo.id",
                                    "deviceInfo.name",
                                    "operatorInfo.firstName",
                                    "operatorInfo.lastName",
                                    "userInfo.id",
                                    "userInfo.firstName",
                                    "userInfo.lastName",
                                    "auditAction",
                                    "alarmType",
                                    "result"};

// {"createIndexes": coll, "indexes": [{"key": {field: 1}, "name": "<field>_1", settings...}]}.
Doc CreateCommand(const std::string& collection, const std::string& field, const Doc& settings) {
  Doc index;
  Doc key;
  // 1 means ascending. A dotted name stays a single key that reaches into a subdocument:
  // namedConfig.name gives {"namedConfig.name": 1} and the index name namedConfig.name_1.
  BSON_APPEND_INT32(key.get(), field.c_str(), 1);
  BSON_APPEND_DOCUMENT(index.get(), "key", key.get());
  BSON_APPEND_UTF8(index.get(), "name", (field + "_1").c_str());
  // bson_concat appends without replacing fields, so settings must not carry a key or name of
  // their own.
  bson_concat(index.get(), settings.get());
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", collection.c_str());
  // list writes into cmd's buffer, so nothing else may be appended to cmd until
  // bson_append_array_end closes the array.
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &list);
  BSON_APPEND_DOCUMENT(&list, "0", index.get());
  bson_append_array_end(cmd.get(), &list);
  return cmd;
}

errors::error Create(const Ctx& ctx, const DB& db, const std::string& collection, const std::string& field,
                     const Doc& settings) {
  return RunCommand(ctx, db, db->name(), CreateCommand(collection, field, settings));
}

class indexOptions final : public IndexOptions {
 public:
  using Fn = std::function<errors::error(const Ctx&, const DB&, const std::string&, const std::string&)>;
  explicit indexOptions(Fn fn) : fn_(std::move(fn)) {}
  errors::error apply(const Ctx& ctx, const DB& db, const std::string& c, const std::string& f) const override {
    return fn_(ctx, db, c, f);
  }

 private:
  Fn fn_;
};

class indexModel final : public IndexModel {
 public:
  using Fn = std::function<errors::error(const Ctx&, const DB&)>;
  explicit indexModel(Fn fn) : fn_(std::move(fn)) {}
  errors::error apply(const Ctx& ctx, const DB& db) const override { return fn_(ctx, db); }

 private:
  Fn fn_;
};

// An expiring index; an existing one with another expiry gets this one.
IndexOptionsRef withExpiry(std::int32_t seconds) {
  Doc settings = Doc::Adopt(BCON_NEW("expireAfterSeconds", BCON_INT32(seconds)));
  return std::make_shared<indexOptions>(
      [settings, seconds](const Ctx& ctx, const DB& db, const std::string& c, const std::string& f) {
        auto err = Create(ctx, db, c, f, settings);
        if (!HasServerCode(err, kIndexOptionsConflict)) return err;
        // keyPattern has to repeat the field and direction CreateCommand used, or the server won't
        // find the index. If the index holds 3600 and seconds is 1800, the create fails with code
        // 85 and this sets 1800 without dropping the index.
        Doc cmd = Doc::Adopt(BCON_NEW("collMod", BCON_UTF8(c.c_str()), "index", "{", "keyPattern", "{", f.c_str(),
                                      BCON_INT32(1), "}", "expireAfterSeconds", BCON_INT32(seconds), "}"));
        return RunCommand(ctx, db, db->name(), cmd);
      });
}

}  // namespace

// Unlike withExpiry, this has no fallback: an existing index with conflicting settings comes back
// as an error.
IndexOptionsRef withOptions(const Doc& settings) {
  return std::make_shared<indexOptions>([settings](const Ctx& ctx, const DB& db, const std::string& c,
                                                   const std::string& f) { return Create(ctx, db, c, f, settings); });
}

IndexModelRef newIndex(const std::string& collection, const std::string& field,
                       const std::vector<IndexOptionsRef>& options) {
  return std::make_shared<indexModel>([collection, field, options](const Ctx& ctx, const DB& db) -> errors::error {
    if (options.empty()) return Create(ctx, db, collection, field, Doc());
    // Settings of several options are not combined, since each option sends a separate create
    // command for the same index name.
    for (const auto& o : options) {
      if (auto err = o->apply(ctx, db, collection, field)) return err;
    }
    return nullptr;
  });
}

std::vector<IndexModelRef> indexModels(std::int32_t sessionTTL) {
  // The expiry counts from each session's createdAt: with sessionTTL 3600, a session created at
  // 10:00 can be removed from 11:00 on.
  std::vector<IndexModelRef> out{newIndex("sessions", "createdAt", {withExpiry(sessionTTL)})};
  for (const char* f : kTransactionFields) out.push_back(newIndex("transactionLogs", f));
  // A unique index can't be built while two users share a userID. This is the 24th model, after 1
  // for sessions and 22 for transactionLogs, so such a failure leaves those 23 in place and the
  // rest uncreated.
  out.push_back(newIndex("users", "userID", {withOptions(Doc::Adopt(BCON_NEW("unique", BCON_BOOL(true))))}));
  for (const char* f : kUserFields) out.push_back(newIndex("users", f));
  for (const char* f : kDeviceFields) out.push_back(newIndex("devices", f));
  for (const char* f : kAuditFields) out.push_back(newIndex("auditLogs", f));
  out.push_back(newIndex("eventLog", "createdAt"));
  out.push_back(newIndex("wiegandInSettings", "createdAt"));
  return out;
}

// Nothing is rolled back on failure. Running the list again is fine, because MongoDB accepts a
// create for an identical existing index as a no-op.
errors::error createIndexes(const Ctx& ctx, const DB& db, const std::vector<IndexModelRef>& models) {
  for (const auto& m : models) {
    if (auto err = m->apply(ctx, db)) return err;
  }
  return nullptr;
}

errors::error initIndexes(const Ctx& ctx, const DB& db, std::int32_t sessionTTL) {
  return createIndexes(ctx, db, indexModels(sessionTTL));
}

}  // namespace kova::dal::mgo
