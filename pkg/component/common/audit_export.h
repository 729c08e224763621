#pragma once
// The rows of an audit-log export: one per changed field, card lists spread per card field.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/models/logs.h"

namespace kova::component::common {

using JsonMap = std::map<std::string, shared::record::Any>;

// "Time", "Admin Name", "Action", "Field Name", "Old Value", "New Value", "Resources", "Result".
const std::vector<std::string>& AuditLogsExportHeader();

// The rows of one entry, eight texts each.
errors::Result<std::vector<std::vector<std::string>>> AuditLogsExportData(const models::AuditLog& entry);

// What the entry is about, by its action.
std::string auditLogsResourceInfo(const models::AuditLog& entry);

// Card keys: "Card_<field>" for a single card, "Card<n>_<field>" for several.
JsonMap flattenArray(const std::string& base, const std::vector<JsonMap>& items);

// All keys of the old map, then the new map's keys the old one lacks.
std::pair<std::vector<std::string>, std::set<std::string>> mergeKeys(const JsonMap& old_map, const JsonMap& new_map);
void merge(std::vector<std::string>& keys, std::set<std::string>& seen, const JsonMap& map);

// The value under `key` as a cell text; empty when absent or null.
std::string getAuditLogDetailsValue(const std::string& key, const JsonMap& map);

}  // namespace kova::component::common
