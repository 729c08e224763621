/*
 * Turns one audit-log entry into table rows of eight texts. The time, administrator, action,
 * resource and result are worked out once and repeated in each row, while the field name and its
 * old and new value differ. The keys of both sides are merged so that a field present on one side
 * still gets a row. The "cards" key is handled apart: each side's list is flattened into one key
 * per card field, and these keys are then merged and printed in the same way.
 */
#include "pkg/component/common/audit_export.h"

#include <array>
#include <string_view>

#include "pkg/component/common/format.h"

namespace kova::component::common {
namespace {

namespace rec = shared::record;

// Card fields not named here are left out of the export. The order has no effect on the rows,
// because flattenArray collects them in a sorted map.
constexpr std::array<std::string_view, 5> kCardFields{"formatID", "cardID", "facilityCode", "wiegandData",
                                                      "formatName"};

// Integers are formatted as doubles, so large ones can come out in exponent form: 1000000 becomes
// "1e+06". Arrays and objects become JSON text, and a value that cannot be converted gives an
// empty cell.
std::string ValueText(const rec::Any& v) {
  switch (v.kind()) {
    case rec::Any::Kind::Null: return "";
    case rec::Any::Kind::String: return v.AsString();
    case rec::Any::Kind::Bool: return v.AsBool() ? "true" : "false";
    case rec::Any::Kind::Int: return FormatNumber(static_cast<double>(v.AsInt()));
    case rec::Any::Kind::Uint: return FormatNumber(static_cast<double>(v.AsUint()));
    case rec::Any::Kind::Double: return FormatNumber(v.AsDouble());
    default: {
      auto json = rec::ToJson(v);
      return json ? *json : std::string();
    }
  }
}

bool In(std::string_view action, std::initializer_list<std::string_view> list) {
  for (auto a : list) {
    if (a == action) return true;
  }
  return false;
}

// A side of a card change as a list of card objects; an absent side is empty.
errors::Result<std::vector<JsonMap>> Cards(const JsonMap& side) {
  std::vector<JsonMap> out;
  auto it = side.find("cards");
  if (it == side.end() || it->second.IsNull()) return out;
  // A missing or null list counts as no cards, but any other kind of value is an error. So is a
  // single item that is not an object: the whole side fails and the item is not skipped.
  if (it->second.kind() != rec::Any::Kind::Array) return errors::Wrap(errors::New("cannot decode cards into a list"));
  for (const auto& item : it->second.items()) {
    if (item.kind() != rec::Any::Kind::Object) return errors::Wrap(errors::New("cannot decode a card into a document"));
    JsonMap card;
    for (const auto& m : item.members()) card[m.key] = m.value;
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& AuditLogsExportHeader() {
  // The order must match the order in which AuditLogsExportData fills a row, since cells are tied
  // to headings by position alone.
  static const std::vector<std::string> h{"Time",      "Admin Name", "Action",    "Field Name",
                                          "Old Value", "New Value",  "Resources", "Result"};
  return h;
}

std::string auditLogsResourceInfo(const models::AuditLog& e) {
  // An entry without an action gets an empty text, which is in none of the lists, so its resource
  // is empty.
  std::string_view action = e.AuditAction ? std::string_view(*e.AuditAction) : std::string_view();
  if (In(action, {"add_user", "delete_user", "modify_user", "export_users", "import_users", "change_password"})) {
    // The action picks which info is used, and other infos on the entry are ignored. When the
    // chosen one is missing, the cell is empty.
    return e.UserInfo ? ConcatenateStrings(e.UserInfo->FirstName, e.UserInfo->LastName, " ") : "";
  }
  if (In(action, {"add_wiegand_in", "modify_wiegand_in", "delete_wiegand_in"})) {
    return e.WiegandInInfo ? e.WiegandInInfo->Name : "";
  }
  if (In(action, {"add_device", "activate_device", "deactivate_device", "modify_device", "delete_device",
                  "reboot_device", "update_SW", "apply_config", "import_config", "export_config", "save_config",
                  "export_transactions", "export_audit_logs", "modify_settings"})) {
    return e.DeviceInfo ? ConcatenateStrings(e.DeviceInfo->Name, e.DeviceInfo->SerialNumber, " ") : "";
  }
  return "";
}

JsonMap flattenArray(const std::string& base, const std::vector<JsonMap>& items) {
  JsonMap out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Numbers start at 1 and are used when there are several cards: one card gives "Card_cardID",
    // two give "Card1_cardID" and "Card2_cardID".
    std::string prefix = items.size() == 1 ? base : base + std::to_string(i + 1);
    for (auto field : kCardFields) {
      auto it = items[i].find(std::string(field));
      if (it == items[i].end()) continue;
      // An empty wiegandData gets no key, and so no row unless the other side has one. Other
      // fields keep their key even when the value is null.
      if (field == "wiegandData" && (it->second.IsNull() || it->second.AsString().empty())) continue;
      out[prefix + "_" + std::string(field)] = it->second;
    }
  }
  return out;
}

void merge(std::vector<std::string>& keys, std::set<std::string>& seen, const JsonMap& map) {
  for (const auto& [k, v] : map) {
    // insert reports whether the key is new, so a key found in both maps is listed once, at its
    // first position.
    if (seen.insert(k).second) keys.push_back(k);
  }
}

std::pair<std::vector<std::string>, std::set<std::string>> mergeKeys(const JsonMap& old_map, const JsonMap& new_map) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  merge(keys, seen, old_map);
  merge(keys, seen, new_map);
  return {std::move(keys), std::move(seen)};
}

std::string getAuditLogDetailsValue(const std::string& key, const JsonMap& map) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : ValueText(it->second);
}

errors::Result<std::vector<std::vector<std::string>>> AuditLogsExportData(const models::AuditLog& e) {
  std::string time = FormatTime(e.CreatedAt);
  std::string admin =
      e.OperatorInfo ? ConcatenateStrings(e.OperatorInfo->FirstName, e.OperatorInfo->LastName, " ") : "";
  // An absent action or result is passed as a null pointer, and models::String supplies the text
  // for it.
  std::string action = models::String(e.AuditAction ? &*e.AuditAction : nullptr);
  std::string resources = auditLogsResourceInfo(e);
  std::string result = models::String(e.Result ? &*e.Result : nullptr);
  auto row = [&](std::string field, std::string old_value, std::string new_value) {
    return std::vector<std::string>{
        time, admin, action, std::move(field), std::move(old_value), std::move(new_value), resources, result};
  };
  std::vector<std::vector<std::string>> rows;
  // An entry without changes still gets one row with empty field cells, so it does not vanish from
  // the export.
  if (!e.Details || (e.Details->OldValue.empty() && e.Details->CurrentValue.empty())) {
    rows.push_back(row("", "", ""));
    return rows;
  }
  const JsonMap& old_map = e.Details->OldValue;
  const JsonMap& new_map = e.Details->CurrentValue;
  for (const auto& key : mergeKeys(old_map, new_map).first) {
    if (key != "cards") {
      rows.push_back(row(key, getAuditLogDetailsValue(key, old_map), getAuditLogDetailsValue(key, new_map)));
      continue;
    }
    auto old_cards = Cards(old_map);
    // A card list that cannot be read fails the whole entry, and rows already built for other
    // fields are dropped.
    if (!old_cards) return old_cards.err();
    auto new_cards = Cards(new_map);
    if (!new_cards) return new_cards.err();
    // With no cards on either side the loop below adds nothing, so this row keeps the field
    // visible.
    if (old_cards->empty() && new_cards->empty()) rows.push_back(row("cards", "", ""));
    auto old_flat = flattenArray("Card", *old_cards);
    auto new_flat = flattenArray("Card", *new_cards);
    // Going from one card to two changes the key names, so the old values stand under "Card_..."
    // with an empty new cell, and the new ones under "Card1_..." and "Card2_..." with an empty old
    // cell.
    for (const auto& card_key : mergeKeys(old_flat, new_flat).first) {
      rows.push_back(
          row(card_key, getAuditLogDetailsValue(card_key, old_flat), getAuditLogDetailsValue(card_key, new_flat)));
    }
  }
  return rows;
}

}  // namespace kova::component::common
