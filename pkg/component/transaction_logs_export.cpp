// The rows of a transaction-log export.
#include "pkg/component/common/format.h"
#include "pkg/component/transaction_logs.h"

namespace kova::component {

const std::vector<std::string>& TransactionLogsExportHeader(std::string_view extension) {
  static const std::vector<std::string> json{
      "ID",        "Timestamp",       "DeviceGuid", "DeviceName", "DeviceSN",    "TransactionID",   "UserGuid",
      "UserID",    "FirstName",       "LastName",   "CardID",     "Pin",         "TransactionType", "TransactionResult",
      "RecogMode", "MatchedEye",      "IrisScore",  "FaceScore",  "FusionScore", "AuditFaceImg",    "ElapsedTime",
      "IPD",       "UserTemperature", "CreatedAt"};
  static const std::vector<std::string> table{"Timestamp",
                                              "DeviceName",
                                              "DeviceSN",
                                              "TransactionID",
                                              "UserID",
                                              "FirstName",
                                              "LastName",
                                              "CardID",
                                              "Pin",
                                              "TransactionType",
                                              "TransactionResult",
                                              "RecogMode",
                                              "MatchedEye",
                                              "IrisScore",
                                              "FaceScore",
                                              "FusionScore",
                                              "ElapsedTime",
                                              "IPD",
                                              "UserTemperature"};
  return extension == "json" ? json : table;
}

std::vector<std::string> TransactionLogsExportData(const models::TransactionLog& t, std::string_view extension) {
  using common::FormatNumber;
  using common::FormatTime;
  if (extension == "json") {
    return {t.ID,
            FormatTime(t.Timestamp),
            t.DeviceGuid,
            t.DeviceName,
            t.DeviceSN,
            std::to_string(t.TransactionID),
            t.UserGuid,
            t.UserID,
            t.FirstName,
            t.LastName,
            t.CardID,
            t.Pin,
            t.TransactionType,
            t.TransactionResult,
            t.RecogMode,
            t.MatchedEye,
            FormatNumber(t.IrisScore),
            FormatNumber(t.FaceScore),
            FormatNumber(t.FusionScore),
            t.AuditFaceImg,
            FormatNumber(t.ElapsedTime),
            FormatNumber(t.IPD),
            FormatNumber(t.UserTemperature),
            FormatTime(t.CreatedAt)};
  }
  return {FormatTime(t.Timestamp),
          t.DeviceName,
          t.DeviceSN,
          std::to_string(t.TransactionID),
          t.UserID,
          t.FirstName,
          t.LastName,
          t.CardID,
          t.Pin,
          t.TransactionType,
          t.TransactionResult,
          t.RecogMode,
          t.MatchedEye,
          FormatNumber(t.IrisScore),
          FormatNumber(t.FaceScore),
          FormatNumber(t.FusionScore),
          FormatNumber(t.ElapsedTime),
          FormatNumber(t.IPD),
          FormatNumber(t.UserTemperature)};
}

}  // namespace kova::component
