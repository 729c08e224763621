// The rows of a transaction-log export.
#include "pkg/api/models/logs.h"
#include "pkg/component/common/format.h"
#include "pkg/component/transaction_logs.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/integrations/integrator.h"
#include "pkg/io-engine/engine.h"

namespace kova::component {
namespace {

using common::FormatNumber;
using common::FormatTime;
using Log = models::TransactionLog;

// One column: its header, whether tables (CSV, XLSX) have it as well as JSON, and its cell.
struct Column {
  const char* name;
  // When false, the column appears in JSON exports only. That holds for five columns: ID,
  // DeviceGuid, UserGuid, AuditFaceImg and CreatedAt.
  bool inTables;
  // A plain function pointer, so the lambdas in the table must not capture anything. This also
  // allows the table to be constexpr.
  std::string (*cell)(const Log&);
};

// Every column in export order.
constexpr Column kColumns[] = {
    {"ID", false, [](const Log& t) { return t.ID; }},
    {"Timestamp", true, [](const Log& t) { return FormatTime(t.Timestamp); }},
    {"DeviceGuid", false, [](const Log& t) { return t.DeviceGuid; }},
    {"DeviceName", true, [](const Log& t) { return t.DeviceName; }},
    {"DeviceSN", true, [](const Log& t) { return t.DeviceSN; }},
    {"TransactionID", true, [](const Log& t) { return std::to_string(t.TransactionID); }},
    {"UserGuid", false, [](const Log& t) { return t.UserGuid; }},
    {"UserID", true, [](const Log& t) { return t.UserID; }},
    {"FirstName", true, [](const Log& t) { return t.FirstName; }},
    {"LastName", true, [](const Log& t) { return t.LastName; }},
    {"CardID", true, [](const Log& t) { return t.CardID; }},
    {"Pin", true, [](const Log& t) { return t.Pin; }},
    {"TransactionType", true, [](const Log& t) { return t.TransactionType; }},
    {"TransactionResult", true, [](const Log& t) { return t.TransactionResult; }},
    {"RecogMode", true, [](const Log& t) { return t.RecogMode; }},
    {"MatchedEye", true, [](const Log& t) { return t.MatchedEye; }},
    {"IrisScore", true, [](const Log& t) { return FormatNumber(t.IrisScore); }},
    {"FaceScore", true, [](const Log& t) { return FormatNumber(t.FaceScore); }},
    {"FusionScore", true, [](const Log& t) { return FormatNumber(t.FusionScore); }},
    {"AuditFaceImg", false, [](const Log& t) { return t.AuditFaceImg; }},
    {"ElapsedTime", true, [](const Log& t) { return FormatNumber(t.ElapsedTime); }},
    {"IPD", true, [](const Log& t) { return FormatNumber(t.IPD); }},
    {"UserTemperature", true, [](const Log& t) { return FormatNumber(t.UserTemperature); }},
    {"CreatedAt", false, [](const Log& t) { return FormatTime(t.CreatedAt); }},
};

// Header and rows both choose their columns here, which keeps them aligned. The comparison is
// exact, so any text other than "json" gets the table columns.
bool Wanted(const Column& c, std::string_view extension) { return c.inTables || extension == "json"; }

}  // namespace

// Both headers are built on the first call and live until the program ends, so the returned
// reference stays valid. A column added to kColumns shows up here and in the rows without further
// changes.
const std::vector<std::string>& TransactionLogsExportHeader(std::string_view extension) {
  static const auto header = [](std::string_view ext) {
    std::vector<std::string> out;
    for (const auto& c : kColumns) {
      if (Wanted(c, ext)) out.emplace_back(c.name);
    }
    return out;
  };
  static const std::vector<std::string> json = header("json");
  // The empty extension stands for every format other than JSON and gives the 19 table columns.
  static const std::vector<std::string> table = header("");
  return extension == "json" ? json : table;
}

// Cells follow the order of kColumns and skip what the header skips. The reserve covers all 24
// columns, so the row does not reallocate for either format.
std::vector<std::string> TransactionLogsExportData(const models::TransactionLog& t, std::string_view extension) {
  std::vector<std::string> row;
  row.reserve(std::size(kColumns));
  for (const auto& c : kColumns) {
    if (Wanted(c, extension)) row.push_back(c.cell(t));
  }
  return row;
}

}  // namespace kova::component
