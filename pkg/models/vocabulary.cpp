/*
 * Holds the fixed lists of audit actions, languages and time zones, and turns event types into
 * names and errors. Each list is a function-local static, built on the first call and handed out
 * by const reference, so callers share one object. The time zones need one more step, a sort that
 * finishes before any caller gets the list. The event functions keep no state, and the error text
 * is built from the event's name.
 */
#include "pkg/models/vocabulary.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kova::models {

// The language makes simultaneous first calls wait until the static is initialized, so no lock is
// needed here.
const AuditActions& AllAuditActions() {
  static const AuditActions actions{
      "add_device",      "activate_device",     "deactivate_device", "modify_device",
      "delete_device",   "reboot_device",       "update_SW",         "add_user",
      "delete_user",     "modify_user",         "import_users",      "export_users",
      "change_password", "apply_config",        "import_config",     "export_config",
      "save_config",     "export_transactions", "export_audit_logs", "modify_settings",
      "add_wiegand_in",  "modify_wiegand_in",   "delete_wiegand_in", "modify_wiegand_out"};
  return actions;
}

// Each entry holds the language's own name, a two-letter code and a lower-case code with a region,
// such as Deutsch, de, de_de.
const std::vector<SupportedLanguage>& SupportedLanguages() {
  static const std::vector<SupportedLanguage> languages{
      {"English", "en", "en_us"},  {"Français", "fr", "fr_fr"}, {"Deutsch", "de", "de_de"}, {"Español", "es", "es_es"},
      {"Italiano", "it", "it_it"}, {"한국어", "ko", "ko_kr"},   {"中文", "zh", "zh_cn"},    {"日本語", "ja", "ja_jp"},
      {"Türkçe", "tr", "tr_tr"},   {"العربية", "ar", "ar_ar"}};
  return languages;
}

namespace {

// By time offset, west to east, GMT last.
std::vector<std::string> TimezonesByOffset() {
  // This order does not reach callers, since SupportedTimezones sorts the list: GMT, last here,
  // ends up between the Europe and Pacific names. A new zone can therefore go anywhere.
  return {"Pacific/Majuro",
          "Pacific/Midway",
          "Pacific/Honolulu",
          "America/Anchorage",
          "America/Los_Angeles",
          "America/Tijuana",
          "America/Phoenix",
          "America/Chihuahua",
          "America/Denver",
          "America/Costa_Rica",
          "America/Chicago",
          "America/Mexico_City",
          "America/Regina",
          "America/Bogota",
          "America/New_York",
          "America/Caracas",
          "America/Barbados",
          "America/Halifax",
          "America/Manaus",
          "America/Santiago",
          "America/St_Johns",
          "America/Sao_Paulo",
          "America/Argentina/Buenos_Aires",
          "America/Godthab",
          "America/Montevideo",
          "Atlantic/South_Georgia",
          "Atlantic/Azores",
          "Atlantic/Cape_Verde",
          "Africa/Casablanca",
          "Europe/London",
          "Europe/Amsterdam",
          "Europe/Belgrade",
          "Europe/Brussels",
          "Europe/Sarajevo",
          "Africa/Brazzaville",
          "Africa/Windhoek",
          "Asia/Amman",
          "Europe/Athens",
          "Asia/Beirut",
          "Africa/Cairo",
          "Europe/Helsinki",
          "Asia/Jerusalem",
          "Europe/Minsk",
          "Africa/Harare",
          "Asia/Baghdad",
          "Europe/Moscow",
          "Asia/Kuwait",
          "Africa/Nairobi",
          "Asia/Tehran",
          "Asia/Baku",
          "Asia/Tbilisi",
          "Asia/Yerevan",
          "Asia/Dubai",
          "Asia/Kabul",
          "Asia/Karachi",
          "Asia/Oral",
          "Asia/Yekaterinburg",
          "Asia/Calcutta",
          "Asia/Colombo",
          "Asia/Katmandu",
          "Asia/Almaty",
          "Asia/Rangoon",
          "Asia/Krasnoyarsk",
          "Asia/Bangkok",
          "Asia/Jakarta",
          "Asia/Shanghai",
          "Asia/Hong_Kong",
          "Asia/Irkutsk",
          "Asia/Kuala_Lumpur",
          "Australia/Perth",
          "Asia/Taipei",
          "Asia/Seoul",
          "Asia/Tokyo",
          "Asia/Yakutsk",
          "Australia/Darwin",
          "Australia/Adelaide",
          "Australia/Brisbane",
          "Australia/Hobart",
          "Australia/Sydney",
          "Asia/Vladivostok",
          "Pacific/Guam",
          "Asia/Magadan",
          "Pacific/Auckland",
          "Pacific/Fiji",
          "Pacific/Tongatapu",
          "GMT"};
}

}  // namespace

const std::vector<std::string>& SupportedTimezones() {
  // Not const, because the sort works in place; nothing changes the list afterwards.
  static std::vector<std::string> zones = TimezonesByOffset();
  static std::once_flag sorted;
  // A second thread arriving during the sort waits for it to finish, so no caller sees a
  // half-sorted list. The lambda can use zones without a capture because it is static.
  std::call_once(sorted, [] { std::sort(zones.begin(), zones.end()); });
  return zones;
}

// The three user events have names here; any other type gives "undefined" and not a failure.
std::string EventLog::String() const {
  switch (Event.Type) {
    case EventType::UserCreate: return "user_create";
    case EventType::UserUpdate: return "user_update";
    case EventType::UserDelete: return "user_delete";
    default: return "undefined";
  }
}

// Builds an error for named event types as well, so a result from here does not mean that the type
// is unknown.
errors::error EventLog::Error() const {
  // Doubled braces print as single ones. The number tells apart the types that share the name
  // "undefined": one with value 99 reads "event type { 99 } is { undefined }".
  return errors::New(fmt::format("event type {{ {} }} is {{ {} }}", static_cast<int>(Event.Type), String()));
}

}  // namespace kova::models
