#pragma once
// Transaction logs: what terminals report, stored once per terminal and transaction number,
// listed, exported and shown picture by picture.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/startup.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/io-engine/engine_fwd.h"
#include "pkg/logger/logger.h"

namespace kova::component {

// A transaction as a terminal sent it, after the key normalisation of the terminal client.
using RawTransaction = std::map<std::string, shared::record::Any>;

class TransactionLogsComponent : public DeviceLatestTimestamper {
 public:
  // Fetches the transactions the terminal logged since its recorded latest one and stores those
  // not stored yet; the ids of the new records, in order (the caller announces them). One that
  // the store cannot hold is logged and left out.
  virtual errors::Result<std::vector<std::string>> ApplyDeviceLatestTransactions(const context::Context& ctx,
                                                                                 const std::string& device_id) = 0;
  // Stores one reported transaction unless the same terminal's transaction with that number is
  // stored already, and announces it with "transactionLog". A transaction without a number is
  // always stored. A field whose value does not fit its type (a text "transactionId", a numeric
  // "firstName") is left out with a warning, so the entry is kept and reads with it empty. One
  // the store cannot hold at all is refused: 5015 when nested too deep or holding a key the store
  // cannot keep, 6003 when too large.
  virtual errors::error CreateRaw(const context::Context& ctx, RawTransaction record) = 0;
  // Writes every matching record as a file of that extension; writes the audit entry.
  virtual errors::error Export(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                               const api::models::ListTransactionLogsRequestQuery& query) = 0;
  // The stored base64 picture; empty when there is no such record or picture.
  virtual errors::Result<std::string> GetAuditFaceImage(const std::string& id) = 0;
  // One page of matching records and the count of all of them.
  virtual errors::Result<std::pair<models::TransactionLogs, std::int64_t>> List(
      const context::Context& ctx, const api::models::ListTransactionLogsRequestQuery& query) = 0;
};
using TransactionLogsComponentPtr = std::shared_ptr<TransactionLogsComponent>;

TransactionLogsComponentPtr NewTransactionLogsComponent(dal::mgo::PersistentPtr storage, AuditLogsComponentPtr audit,
                                                        io_engine::EnginePtr engine,
                                                        integrations::IntegratorPtr integrator,
                                                        WebsocketComponentPtr websocket, logger::LoggerPtr logger);

// The export header: 24 columns for "json", else 19.
const std::vector<std::string>& TransactionLogsExportHeader(std::string_view extension);
// One export row, matching the header for that extension.
std::vector<std::string> TransactionLogsExportData(const models::TransactionLog& t, std::string_view extension);

}  // namespace kova::component
