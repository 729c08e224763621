/*
 * Takes in transactions from terminals, one at a time through CreateRaw or as a batch through
 * ApplyDeviceLatestTransactions, and passes both through Store. Store normalises the record,
 * removes fields that would not read back, checks for a repeat and inserts what is new. CreateRaw
 * announces the new id itself, while the batch returns its ids to the caller. List and Export
 * share ListFilter and ListSort, so the same query selects and orders the same records in both.
 * Export also writes an audit entry, and its outcome depends on that entry.
 */
#include "pkg/component/transaction_logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "pkg/api/models/logs.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/doc.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/integrations/integrator.h"
#include "pkg/io-engine/engine.h"

namespace kova::component {
namespace {

namespace rec = shared::record;
namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using api::models::ListTransactionLogsRequestQuery;

// Terminals' numbers are stored as doubles, whatever form the JSON gave them.
void NumbersAsDoubles(RawTransaction& record) {
  // Only top-level values are converted, and numbers inside nested objects or arrays keep their
  // kind. Because of this step 7 and 7.0 both become 7.0 and compare equal in the repeat check.
  // Integers beyond 2^53 may lose their last digits.
  for (auto& [key, value] : record) {
    if (value.kind() == rec::Any::Kind::Int) value = rec::Any(static_cast<double>(value.AsInt()));
    if (value.kind() == rec::Any::Kind::Uint) value = rec::Any(static_cast<double>(value.AsUint()));
  }
}

// The store keeps documents nested at most this deep (the document itself is the first level)
// and at most this large (room left for the id and time the insert adds).
constexpr std::size_t kMaxDepth = 100;
// This comes to 16776192 bytes, 1024 below 16 MiB.
constexpr std::uint32_t kMaxSize = 16 * 1024 * 1024 - 1024;

// A scalar counts 0 and a container counts one more than its deepest child, so an empty array is 1
// and {"a":[1]} is 2.
std::size_t Depth(const rec::Any& v) {
  std::size_t deepest = 0;
  for (const auto& item : v.items()) deepest = std::max(deepest, Depth(item));
  for (const auto& m : v.members()) deepest = std::max(deepest, Depth(m.value));
  const bool nests = v.kind() == rec::Any::Kind::Array || v.kind() == rec::Any::Kind::Object;
  return nests ? deepest + 1 : 0;
}

// The attached code is what later lets IsUnstorable tell a bad transaction from a failing store.
errors::error Refused(errors::cause::Code code, std::string what) {
  return errors::WithCause(errors::Wrap(errors::New(std::move(what))), code);
}

// Why the store cannot hold a terminal's transaction (5015 for its shape, 6003 for its size), or
// the keys of the fields whose values do not fit their types, which are then left out.
errors::Result<std::vector<std::string>> Unfit(const RawTransaction& record) {
  // The record itself is the first level, hence the added 1: a field nested 99 deep gives 100 and
  // passes, one nested 100 deep gives 101 and is refused. The test comes before the conversion, so
  // a record that is too deep is not converted at all.
  std::size_t depth = 0;
  for (const auto& [key, value] : record) depth = std::max(depth, Depth(value));
  if (depth + 1 > kMaxDepth) {
    return Refused(errors::cause::ValidationError, fmt::format("transaction nested deeper than {} levels", kMaxDepth));
  }
  dal::queries::Doc doc;
  if (auto err = rec::ToBson(record, doc.get())) {
    return Refused(errors::cause::ValidationError, "transaction the store cannot hold: " + errors::Text(err));
  }
  // The limit applies to the encoded document, not to the JSON text the terminal sent.
  if (doc.get()->len > kMaxSize) {
    return Refused(errors::cause::SizeLimit, fmt::format("transaction of {} bytes", doc.get()->len));
  }
  // This is a trial read into the typed model. The model is thrown away, and only the keys that
  // the lenient reader could not fit are kept.
  models::TransactionLog read;
  std::vector<std::string> unreadable;
  if (auto err = rec::FromBsonLenient(doc.get(), read, unreadable)) return errors::error(errors::Wrap(err));
  return unreadable;
}

// These two codes put the blame on the transaction itself. Any other error means trouble
// elsewhere, and the batch must then stop instead of skipping entries.
bool IsUnstorable(const errors::error& err) {
  return errors::IsCause(err, {errors::cause::ValidationError, errors::cause::SizeLimit});
}

// A null number counts as none. Store asks this after removing misfit fields, so a text number
// such as "tx-1" is gone by then and the record is inserted without a repeat check.
bool HasNumber(const RawTransaction& record) {
  auto it = record.find("transactionId");
  return it != record.end() && !it->second.IsNull();
}

// Serves the warning text only, so a missing or non-text value simply becomes an empty name.
std::string DeviceOf(const RawTransaction& record) {
  auto it = record.find("deviceGuid");
  return it != record.end() && it->second.kind() == rec::Any::Kind::String ? it->second.AsString() : std::string();
}

// A missing key is compared as a null value. Store calls this only when HasNumber holds, so in
// practice that concerns deviceGuid.
filter::Filter SameTransaction(const RawTransaction& record) {
  auto value = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? rec::Any() : it->second;
  };
  return filter::NewFilters(filter::Where("deviceGuid").Equal(value("deviceGuid")),
                            filter::Where("transactionId").Equal(value("transactionId")));
}

// A parameter left unset adds no condition, but one set to an empty string does: an empty
// TransactionType selects the records whose type is empty. The time bounds are both applied as
// given, so a From later than To matches nothing.
filter::Filter ListFilter(const ListTransactionLogsRequestQuery& q) {
  return filter::NewFilters(
      filter::Where(std::span<const std::string_view>(models::TransactionLogsSearchPossibleValues)).Match(q.Search),
      filter::Where("transactionType").EqualNotEmpty(q.TransactionType),
      filter::Where("recogMode").EqualNotEmpty(q.RecogMode), filter::Where("matchedEye").EqualNotEmpty(q.MatchedEye),
      filter::Where("deviceSn").EqualNotEmpty(q.SerialNumber), filter::Where("userGuid").EqualNotEmpty(q.UserGuid),
      filter::Where("transactionResult").EqualNotEmpty(q.TransactionResult),
      filter::Where("timestamp").GraterThan(q.From), filter::Where("timestamp").LessThan(q.To));
}

// The requested sort, for example timestampDesc, is matched against the listed sortable values
// before it reaches the query.
option::FinderRef ListSort(const ListTransactionLogsRequestQuery& q) {
  return option::Sort(q.Sort).Match(std::span<const std::string_view>(models::TransactionLogsSortPossibleValues));
}

class transactionLogsComponent final : public TransactionLogsComponent {
 public:
  transactionLogsComponent(dal::mgo::PersistentPtr storage, AuditLogsComponentPtr audit, io_engine::EnginePtr engine,
                           integrations::IntegratorPtr integrator, WebsocketComponentPtr websocket,
                           logger::LoggerPtr logger)
      : storage_(std::move(storage)),
        audit_(std::move(audit)),
        engine_(std::move(engine)),
        integrator_(std::move(integrator)),
        websocket_(std::move(websocket)),
        logger_(std::move(logger)) {}

  errors::Result<std::vector<std::string>> ApplyDeviceLatestTransactions(const context::Context& ctx,
                                                                         const std::string& device_id) override {
    // The result and the optional inside it are tested apart: a failed query returns its own
    // error, a missing record becomes DeviceNotFound.
    auto device = storage_->Devices()->FindOne(ctx, filter::ByID(device_id));
    if (!device) return device.err();
    if (!*device) return errors::Cause(errors::cause::DeviceNotFound);
    auto client = integrator_->WithOptions({.device = **device});
    if (!client) return client.err();
    // The starting point comes from the terminal's record, and this method does not move it
    // forward. A second run can therefore fetch the same entries again, and numbered ones are then
    // recognised in Store as repeats.
    auto logs = (*client)->GetTransactionLogs(ctx, (*device)->LastKnownTransactionTimestamp);
    if (!logs) return logs.err();
    std::vector<std::string> ids;
    for (auto& entry : *logs) {
      auto id = Store(ctx, entry);
      // One unstorable entry costs only itself: it is logged and the loop goes on.
      if (!id && IsUnstorable(id.err())) {
        logger_->Warnf("transaction from device {} left out: {}", device_id, errors::Text(id.err()));
        continue;
      }
      // Any other failure ends the run with an error, and the entries stored before it stay
      // stored.
      if (!id) return id.err();
      // An empty id marks a repeat, which must not be reported as new.
      if (!id->empty()) ids.push_back(std::move(*id));
    }
    return ids;
  }

  // The record is taken by value because Store edits it in place.
  errors::error CreateRaw(const context::Context& ctx, RawTransaction record) override {
    auto id = Store(ctx, record);
    if (!id) return id.err();
    // A repeat counts as success but is not announced a second time.
    if (id->empty()) return nullptr;
    // The record is stored by now, so an error from the announcement does not mean that the
    // transaction was lost.
    return websocket_->Send(kTransactionLog, *id);
  }

  errors::error Export(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                       const ListTransactionLogsRequestQuery& query) override {
    // The file is written first so that the audit entry can carry the real outcome, and failed
    // exports are audited too. On an error the writer may already hold part of the file. If both
    // steps fail, the export's own error is the one returned.
    auto err = WriteFile(ctx, writer, extension, query);
    auto audited = audit_->Create(ctx, NoResource(), nullptr, nullptr, kExportTransactions, err ? kFailed : kSuccess);
    LogAuditFailure(logger_, audited);
    // An export that leaves no trace in the audit trail is not given out.
    return err ? err : audited;
  }

  // The interface passes no context, so a background one is used. Only the picture field is
  // requested, not the whole record.
  errors::Result<std::string> GetAuditFaceImage(const std::string& id) override {
    auto found = storage_->TransactionLogs()->FindOne(context::Background(), filter::ByID(id),
                                                      option::NewFindOptions(option::Returning("auditFaceImg")));
    if (!found) return found.err();
    return *found ? (*found)->AuditFaceImg : std::string();
  }

  // Sorts this terminal's records newest first and takes the first one. A terminal with no records
  // gives the zero time, not an error.
  errors::Result<rec::Time> GetDeviceLatestTimestamp(const context::Context& ctx,
                                                     const std::string& device_id) override {
    auto found = storage_->TransactionLogs()->FindOne(
        ctx, filter::NewFilters(filter::Where("deviceGuid").Equal(device_id)),
        option::NewFindOptions(option::Sort("timestamp").Desc(), option::Returning("timestamp")));
    if (!found) return found.err();
    return *found ? (*found)->Timestamp : rec::Time{};
  }

  errors::Result<std::pair<models::TransactionLogs, std::int64_t>> List(
      const context::Context& ctx, const ListTransactionLogsRequestQuery& q) override {
    auto f = ListFilter(q);
    auto o = option::NewFindOptions(ListSort(q), option::Page(q.Pagination.Page, q.Pagination.Size));
    auto logs = storage_->TransactionLogs()->Find(ctx, f, o);
    if (!logs) return logs.err();
    // The count uses the same filter without the page options, so it is the total over all pages.
    // It is a separate query, so a record stored in between can make the two disagree.
    auto count = storage_->TransactionLogs()->CountDocuments(ctx, f);
    if (!count) return count.err();
    for (auto& t : *logs) {
      // The base64 picture is replaced by a path, which keeps pages small; the picture itself
      // comes from GetAuditFaceImage. Records without a picture keep the empty field.
      if (!t.AuditFaceImg.empty()) t.AuditFaceImg = "/api/transactionLogs/" + t.ID + "/auditFaceImg";
    }
    return std::make_pair(std::move(*logs), *count);
  }

 private:
  // Stores a transaction not stored yet; its new id, or empty when it is a repeat. A field whose
  // value does not fit its type is left out, so the entry reads with that field empty.
  errors::Result<std::string> Store(const context::Context& ctx, RawTransaction& record) {
    // An id sent by the terminal is dropped so that the stored record gets one of ours.
    record.erase("_id");
    // Has to precede both the fit test and the repeat check, since both look at the values in
    // their stored form.
    NumbersAsDoubles(record);
    auto unfit = Unfit(record);
    if (!unfit) return unfit.err();
    if (!unfit->empty()) {
      // The misfit keys have to go before HasNumber is asked, because transactionId may be one of
      // them.
      for (const auto& key : *unfit) record.erase(key);
      logger_->Warnf("transaction from device {}: {} stored empty, its value does not fit its type", DeviceOf(record),
                     fmt::join(*unfit, ", "));
    }
    auto repo = storage_->TransactionLogs();
    if (HasNumber(record)) {
      // The callback and the catch-up may bring the same transaction at once: the test for a
      // repeat and the insert go together.
      std::lock_guard lock(store_mu_);
      auto exists = repo->Exist(ctx, SameTransaction(record));
      if (!exists) return exists.err();
      if (*exists) return std::string();
    }
    return repo->InsertRaw(ctx, record);
  }

  errors::error WriteFile(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                          const ListTransactionLogsRequestQuery& q) {
    // An unknown extension is turned into UnsupportedFileType before anything is written. Other
    // codec errors pass through unchanged.
    auto codec = engine_->ReadWriter(extension);
    if (!codec) {
      if (errors::Is(codec.err(), io_engine::ErrUndefinedType()))
        return errors::Cause(errors::cause::UnsupportedFileType);
      return codec.err();
    }
    auto out = (*codec)->Stream(writer);
    if (auto err = out->Header(TransactionLogsExportHeader(extension))) return err;
    // Uses the filter and sort of List but no page, so every match is exported. Rows go to the
    // stream as the records are read, after the header and before Close.
    auto err = storage_->TransactionLogs()->ForEach(
        ctx, ListFilter(q), option::NewFindOptions(ListSort(q)),
        [&](const models::TransactionLog& t) { return out->Row(TransactionLogsExportData(t, extension)); });
    if (err) return err;
    return out->Close();
  }

  std::mutex store_mu_;
  dal::mgo::PersistentPtr storage_;
  AuditLogsComponentPtr audit_;
  io_engine::EnginePtr engine_;
  integrations::IntegratorPtr integrator_;
  WebsocketComponentPtr websocket_;
  logger::LoggerPtr logger_;
};

}  // namespace

// The integrator is used only by ApplyDeviceLatestTransactions and the audit component only by
// Export, so a caller that needs neither may pass null for them, as the tests do.
TransactionLogsComponentPtr NewTransactionLogsComponent(dal::mgo::PersistentPtr storage, AuditLogsComponentPtr audit,
                                                        io_engine::EnginePtr engine,
                                                        integrations::IntegratorPtr integrator,
                                                        WebsocketComponentPtr websocket, logger::LoggerPtr logger) {
  return std::make_shared<transactionLogsComponent>(std::move(storage), std::move(audit), std::move(engine),
                                                    std::move(integrator), std::move(websocket), std::move(logger));
}

}  // namespace kova::component
