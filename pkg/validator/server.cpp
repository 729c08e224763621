// The rules the server adds to the standard ones.
#include <algorithm>
#include <utility>

#include "pkg/validator/validator.h"

namespace kova::validator {
namespace {

bool Whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Fails only for a non-empty text made up entirely of blanks. Empty texts and other kinds pass, so
// a field that must be filled needs a further rule.
bool NotWhitespaces(const Value& v, std::string_view) {
  const auto s = v.text();
  return v.kind() != Value::Kind::kText || s.empty() || !std::all_of(s.begin(), s.end(), Whitespace);
}

bool IPv4WithPort(const Value& v, std::string_view) {
  if (v.kind() != Value::Kind::kText) return false;
  const auto s = v.text();
  const auto colon = s.find(':');
  // Exactly one colon is allowed, which also rules out IPv6 addresses.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  const auto port = text::ParseDecimal(s.substr(colon + 1));
  return text::IsIPv4(s.substr(0, colon)) && port && *port >= 1 && *port <= 65535;
}

// Exactly `n` digits at `pos`, read as a number; -1 when they are not there.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `month` must be 1 to 12, as it indexes the table. February 2000 has 29 days, but 1900 has 28,
// being divisible by 100 and not by 400.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// year-month-dayThh:mm:ss with an optional fraction and no zone; the hour may have one digit.
bool IsLocalDateTime(std::string_view s) {
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  // The order of these checks matters. A day of at least 1 proves that ten characters exist before
  // s[4] and s[7] are read, the size is tested before s[10], and the month is in range before
  // DaysIn uses it.
  if (year < 0 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-' || s.size() < 11 || s[10] != 'T' ||
      day > DaysIn(month, year)) {
    return false;
  }
  std::size_t pos = 11;
  // Tries two digits first; in T7:05:00 the second character is a colon, so one digit is taken.
  const std::size_t hour_len = Digits(s, pos, 2) >= 0 ? 2 : 1;
  const int hour = Digits(s, pos, hour_len);
  pos += hour_len;
  if (hour < 0 || hour > 23 || pos >= s.size() || s[pos] != ':') return false;
  const int minute = Digits(s, pos + 1, 2);
  pos += 3;
  if (minute < 0 || minute > 59 || pos >= s.size() || s[pos] != ':') return false;
  const int second = Digits(s, pos + 1, 2);
  pos += 3;
  if (second < 0 || second > 59) return false;
  if (pos == s.size()) return true;
  const auto fraction = s.substr(pos + 1);
  // Anything after the seconds must be a full stop and digits: 09.25 passes, while a closing Z
  // fails.
  return s[pos] == '.' && !fraction.empty() && text::IsNumber(fraction);
}

// RFC3339 is the only parameter known here; any other one fails the value.
bool TimeFormat(const Value& v, std::string_view param) {
  return param == "RFC3339" && v.kind() == Value::Kind::kText && IsLocalDateTime(v.text());
}

FieldRule TimeZone(std::vector<std::string> zones) {
  // binary_search below needs the zones in order.
  std::sort(zones.begin(), zones.end());
  return [zones = std::move(zones)](const Value& v, std::string_view) {
    return v.kind() == Value::Kind::kText && std::binary_search(zones.begin(), zones.end(), v.text());
  };
}

// The parameter names one of the lists, and the text must be a member of it. An unknown list name
// fails the value.
FieldRule XOneOf(std::map<std::string, std::vector<std::string>, std::less<>> lists) {
  return [lists = std::move(lists)](const Value& v, std::string_view param) {
    const auto list = lists.find(param);
    return v.kind() == Value::Kind::kText && list != lists.end() &&
           std::find(list->second.begin(), list->second.end(), v.text()) != list->second.end();
  };
}

// Reports (`name`, `rule`) when the field fails the rule text; true when it passes.
bool Expect(const RecordLevel& level, std::string_view field, std::string_view name, std::string_view rule) {
  const auto& value = level.record().Field(field);
  if (level.Passes(value, rule)) return true;
  level.Report(name, rule, value);
  return false;
}

// The mask is a prefix length from 1 to 31 held as text. An empty text is reported under both
// min=1 and numeric.
void SubnetMask(const RecordLevel& level) {
  const auto& mask = level.record().Field("SubnetMask");
  if (!level.Passes(mask, "min=1")) level.Report("subnetMask", "min=1", mask);
  if (!level.Passes(mask, "numeric")) {
    level.Report("subnetMask", "numeric", mask);
    return;
  }
  // numeric also lets fractions through, so a text like 4.5 is caught here. The min=1 above
  // measured the length of the text; the one below concerns its value, as for "0".
  const auto n = text::ParseDecimal(mask.text());
  if (!n) {
    level.Report("subnetMask", "numeric", mask);
  } else if (*n < 1) {
    level.Report("subnetMask", "min=1", mask);
  } else if (*n > 31) {
    level.Report("subnetMask", "max=31", mask);
  }
}

// With DHCP on, the address fields are not looked at. Otherwise the results of Expect are ignored
// on purpose, so that one bad field does not hide the others.
void NetworkRule(const RecordLevel& level) {
  if (level.record().Field("DHCP").bool_value()) return;
  Expect(level, "IPAddress", "ipAddress", "ipv4");
  SubnetMask(level);
  Expect(level, "DefaultGateway", "defaultGateway", "ipv4");
  Expect(level, "DNS1", "dns1", "ipv4");
  Expect(level, "DNS2", "dns2", "ipv4");
}

// Unlike NetworkRule, this stops at the first field that fails. Automatic time requires an NTP
// server and an empty time; manual time requires the time and leaves NTP optional.
void DateTimeRule(const RecordLevel& level) {
  const auto& r = level.record();
  if (!Expect(level, "Timezone", "timezone", "required,timeZone")) return;
  if (!Expect(level, "DateFormat", "dateFormat", "required,eq=12|eq=24")) return;
  const auto& time = r.Field("Time");
  if (r.Field("AutomaticDateTime").bool_value()) {
    if (!time.text().empty()) {
      level.Report("time", "empty", time);
      return;
    }
    Expect(level, "NTP", "ntp", "required,min=5,max=50");
    return;
  }
  if (Expect(level, "Time", "time", "required,timeFormat=RFC3339"))
    Expect(level, "NTP", "ntp", "omitempty,min=5,max=50");
}

// A card number or facility code of a Wiegand format ends within the frame: bits are counted
// from 1, so a part of `len` bits from `start` ends at start + len - 1.
void WithinFrame(const RecordLevel& level, std::string_view start, std::string_view len, std::string_view name) {
  const auto& r = level.record();
  const auto first = r.Field(start).int_value(), bits = r.Field(len).int_value();
  const auto total = r.Field("TotalBits").int_value();
  // With 26 bits in total, 16 bits from 10 end at 25 and fit, while 16 bits from 12 end at 27 and
  // are reported. Lengths of zero or less and negative starts are passed over.
  if (bits > 0 && first >= 0 && first + bits - 1 > total) level.Report(name, "withinTotalBits", r.Field(len));
}

void WiegandFormatRule(const RecordLevel& level) {
  WithinFrame(level, "CardIDStart", "CardIDLen", "cardIDLen");
  WithinFrame(level, "FacilityCodeStart", "FacilityCodeLen", "facilityCodeLen");
}

}  // namespace

// Builds a validator with the server's own field and record rules. The vocabulary is taken by
// value, and its zones and lists move into the rules that search them. The first registration that
// fails ends the work and its error is returned instead of a validator.
errors::Result<ValidatorPtr> New(Vocabulary vocabulary) {
  auto v = std::make_shared<Validator>();
  const std::pair<std::string_view, FieldRule> rules[] = {
      {"regExpNotWhitespaces", NotWhitespaces},
      {"ipv4WithPort", IPv4WithPort},
      {"timeZone", TimeZone(std::move(vocabulary.time_zones))},
      {"timeFormat", TimeFormat},
      {"xOneOf", XOneOf(std::move(vocabulary.lists))},
  };
  for (const auto& [name, rule] : rules) {
    if (auto err = v->RegisterRule(name, rule)) return err;
  }
  if (auto err = v->RegisterRecordRule("UpdateNetworkConfigRequest", NetworkRule)) return err;
  if (auto err = v->RegisterRecordRule("DateTimeConfigRequest", DateTimeRule)) return err;
  if (auto err = v->RegisterRecordRule("CreateWiegandInSettingsRequest", WiegandFormatRule)) return err;
  return ValidatorPtr(std::move(v));
}

}  // namespace kova::validator
