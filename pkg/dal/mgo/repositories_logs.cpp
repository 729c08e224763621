// The repositories of the audit trail, the transactions and the terminals' queued changes.
#include "pkg/dal/mgo/repository.h"

namespace kova::dal::mgo::detail {

namespace {

class auditLogs final : public Repository<AuditLogsRepository, models::AuditLog, Stamp::Created> {
 public:
  explicit auditLogs(DB db) : Repository(kAuditLogs, std::move(db)) {}
};

class eventLogs final : public Repository<EventLogsRepository, models::EventLog, Stamp::None> {
 public:
  explicit eventLogs(DB db) : Repository(kEventLog, std::move(db)) {}
  errors::error Delete(const Ctx& ctx, const Filter& f) override { return DeleteOne(ctx, f); }
  // The qualified name reaches the base class's version; unqualified, the call would recurse into
  // this override.
  errors::error DeleteMany(const Ctx& ctx, const Filter& f) override { return Repository::DeleteMany(ctx, f); }
  Result<std::vector<std::string>> Distinct(const Ctx& ctx, const Filter& f, const std::string& field) override {
    // The filter is checked here because it is turned into a pipeline before the core sees it.
    if (f.err()) return f.err();
    std::vector<std::string> out;
    auto err = core_.Aggregate(ctx, queries::filter::Distinct(f, field), [&](detail::DocView d) {
      // Each row of the pipeline carries one value as its "_id". A value that is not text fails
      // IDOf and is skipped without ending the read. The rows come in no promised order.
      if (auto value = detail::IDOf(d.doc); value.ok()) out.push_back(std::move(*value));
      return errors::error();
    });
    if (err) return err;
    return out;
  }
  Result<std::string> Insert(const Ctx& ctx, const models::EventLog& r) override { return InsertOne(ctx, r); }
  errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, u.BsonD(), true);
  }
};

class transactionLogs final : public Repository<TransactionLogsRepository, models::TransactionLog, Stamp::Created> {
 public:
  explicit transactionLogs(DB db) : Repository(kTransactionLogs, std::move(db)) {}
  Result<Documents> Aggregate(const Ctx& ctx, const Pipeline& p) override {
    Documents out;
    auto err = core_.Aggregate(ctx, p, [&](detail::DocView d) { return Append(out, d.doc); });
    // A row that fails to decode ends the read, and the rows gathered so far are dropped: the
    // caller gets either all of them or the error.
    if (err) return err;
    return out;
  }
  Result<bool> Exist(const Ctx& ctx, const Filter& f) override {
    auto n = core_.Count(ctx, f);
    if (!n.ok()) return n.err();
    return *n > 0;
  }
  Result<Documents> FindWithFields(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    Documents out;
    auto err = core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) { return Append(out, d.doc); });
    if (err) return err;
    return out;
  }
  errors::error ForEach(const Ctx& ctx, const Filter& f, const FindOptions& o,
                        const std::function<errors::error(const models::TransactionLog&)>& each) override {
    return core_.FindAhead(ctx, f, o.FindOpts(), [&](detail::DocView d) {
      // A fresh record for each document, so a field missing from one cannot keep the value of the
      // one before.
      models::TransactionLog r;
      if (auto e = shared::record::FromBson(d.doc, r)) return e;
      return each(r);
    });
  }
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::TransactionLogs& r) override {
    auto docs = models::MongoDoc(r);
    if (!docs.ok()) return docs.err();
    return core_.InsertMany(ctx, *docs);
  }
  Result<std::string> InsertRaw(const Ctx& ctx, Document& doc) override {
    // Only a missing key gets a new id; one that is present is kept, whatever its type.
    if (!doc.count("_id")) doc["_id"] = shared::guid::New();
    // Replaces any "createdAt" the caller gave. Both changes are made before the conversion and
    // the insert, so the caller's document keeps them even when the call fails.
    doc["createdAt"] = shared::record::Any(detail::Now());
    auto d = detail::ToDoc(doc);
    if (!d.ok()) return d.err();
    return core_.Insert(ctx, *d);
  }

 private:
  static errors::error Append(Documents& out, const bson_t* d) {
    Document doc;
    // Decoding into a local first means a failed document is never appended half filled.
    if (auto e = shared::record::FromBson(d, doc)) return e;
    out.push_back(std::move(doc));
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Collection> NewLogRepository(const std::string& name, DB db) {
  if (name == kAuditLogs) return std::make_shared<auditLogs>(std::move(db));
  if (name == kEventLog) return std::make_shared<eventLogs>(std::move(db));
  if (name == kTransactionLogs) return std::make_shared<transactionLogs>(std::move(db));
  // Null means the name belongs to another group, and NewRepository goes on to ask the next one.
  return nullptr;
}

}  // namespace kova::dal::mgo::detail
