/*
 * Turns doubles, times and pairs of strings into text through three independent functions that
 * keep no state and, resting on std::to_chars and fmt, do not depend on the locale.
 */
#include "pkg/component/common/format.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace kova::component::common {

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form comes first because its exponent decides the layout: 12345678 gives
  // exponent 7 and is returned as it stands, while 123456 gives 5 and is written again in fixed
  // form.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  int exp = std::stoi(text.substr(e + 1));
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FormatTime(shared::record::Time t) {
  using namespace std::chrono;
  if (t == shared::record::Time{}) return "0001-01-01 00:00:00 +0000 UTC";  // the records' zero time
  // Rounding down rather than towards zero keeps in_day non-negative for times before 1970, so the
  // clock fields and the fraction stay valid.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;
  auto secs = duration_cast<seconds>(in_day);
  auto nanos = duration_cast<nanoseconds>(in_day - secs).count();
  hh_mm_ss<seconds> hms{secs};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005". The
    // trimming stops because nanos is above zero.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

std::string ConcatenateStrings(std::string_view first, std::string_view second, std::string_view delimiter) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string out(first);
  out += delimiter;
  out += second;
  return out;
}

}  // namespace kova::component::common
