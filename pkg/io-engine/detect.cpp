/*
 * Guesses a content type from the leading bytes alone, trying the most specific forms first. A ZIP
 * signature settles the matter at once, as a workbook or a plain archive; otherwise JSON is tried,
 * then text, which is split into CSV and plain text. What fits none of these is binary. A sample
 * that reaches kSniffLimit may have been cut, so the checks tolerate an unfinished end there.
 */
#include "pkg/io-engine/detect.h"

#include <boost/json/stream_parser.hpp>
#include <cstdint>
#include <cstring>

namespace kova::io_engine::detail {
namespace {

// Only an object or array counts, so a bare 42 falls through to text. A full-length sample needs
// just an error-free beginning, while a shorter one must be a complete document.
bool LooksLikeJSON(std::string_view sample) {
  std::size_t i = 0;
  while (i < sample.size() && (sample[i] == ' ' || sample[i] == '\t' || sample[i] == '\r' || sample[i] == '\n')) ++i;
  if (i == sample.size() || (sample[i] != '{' && sample[i] != '[')) return false;
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write(sample.data(), sample.size(), ec);
  if (ec) return false;
  if (sample.size() >= kSniffLimit) return true;
  p.finish(ec);
  return !ec;
}

// Valid UTF-8 (a sequence cut at the end of the sample allowed) without binary control bytes.
bool IsText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
      if (c == 0x7f) return false;
      ++i;
      continue;
    }
    // Lead bytes 0x80 to 0xc1 get length 0, being continuation bytes or overlong forms. Those
    // above 0xf4 come out as 3 and are refused by the next line.
    int len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (len == 0 || (c > 0xf4)) return false;
    for (int k = 1; k < len; ++k) {
      if (i + k >= s.size()) return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Comma-separated: at least two lines, each with the same number (more than one) of fields.
bool LooksLikeCSV(std::string_view s) {
  std::size_t fields = 1;
  std::size_t expected = 0;
  int lines = 0;
  bool quoted = false;
  bool line_has_data = false;
  // Closes a line and reports whether it fits. Blank lines pass uncounted, and the first line with
  // data sets the expected number of fields.
  auto end_line = [&]() {
    if (!line_has_data) return true;
    ++lines;
    if (expected == 0) expected = fields;
    bool same = fields == expected;
    fields = 1;
    line_has_data = false;
    return same;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
        }
      }
      // Commas and line breaks inside quotes separate nothing.
      continue;
    }
    if (c == '"') {
      quoted = true;
      line_has_data = true;
    } else if (c == ',') {
      ++fields;
      line_has_data = true;
    } else if (c == '\n') {
      if (!end_line()) return false;
    } else if (c != '\r') {
      line_has_data = true;
    }
  }
  // A last line without LF is judged only if the sample is whole; in a cut sample it may lack
  // fields. For example, "a,b\n1,2" counts two lines of two fields and passes.
  bool cut = s.size() >= kSniffLimit;
  if (!cut && !quoted && !end_line()) return false;
  return lines >= 2 && expected > 1;
}

// Low byte first: 0x34 0x12 gives 0x1234.
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A ZIP archive whose local entries in the sample include the workbook part "xl/".
bool HoldsWorkbook(std::string_view s) {
  std::size_t at = 0;
  while ((at = s.find("PK\x03\x04", at)) != std::string_view::npos) {
    // A local entry has 30 fixed bytes before its name, with the name's length at offset 26. The
    // name is clipped to the sample.
    if (at + 30 > s.size()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    std::size_t name_len = Le16(p + 26);
    std::string_view name = s.substr(at + 30, std::min(name_len, s.size() - at - 30));
    if (name.substr(0, 3) == "xl/") return true;
    // Moves just past this signature and searches for the next, without relying on the entry's
    // size.
    at += 4;
  }
  return false;
}

}  // namespace

Detected Detect(std::string_view sample) {
  Detected d;
  if (sample.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    if (HoldsWorkbook(sample)) {
      d.type = ContentTypeXLSX().front();
      d.extension = "xlsx";
    } else {
      d.type = "application/zip";
      d.extension = "zip";
    }
    return d;
  }
  if (LooksLikeJSON(sample)) {
    d.type = "application/json";
    d.extension = "json";
  } else if (IsText(sample)) {
    if (LooksLikeCSV(sample)) {
      d.type = "text/csv";
      d.extension = "csv";
    } else {
      d.type = "text/plain; charset=utf-8";
      d.extension = "txt";
    }
  } else {
    d.type = "application/octet-stream";
  }
  return d;
}

}  // namespace kova::io_engine::detail
