/*
 * Turns version text into numeric segments plus a pre-release string, and ranks two such values.
 * Parse peels the text in steps: a leading v, build data after the plus, the dotted numbers, then
 * the pre-release. AtLeast compares the numbers through CompareCore and orders pre-release
 * identifiers only when those numbers tie.
 */
#include "pkg/models/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kova::models {
namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

bool ValidIdents(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

// Compares dot-separated pre-release identifiers: numbers numerically and below words.
int ComparePrerelease(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // The list that runs out first ranks lower, so "rc" is below "rc.1".
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    auto ca = a.substr(0, a.find('.')), cb = b.substr(0, b.find('.'));
    // The last identifier has no dot after it, so the length is clamped to what is left.
    a.remove_prefix(std::min(a.size(), ca.size() + 1));
    b.remove_prefix(std::min(b.size(), cb.size() + 1));
    std::uint64_t na = 0, nb = 0;
    bool da = std::from_chars(ca.data(), ca.data() + ca.size(), na).ptr == ca.data() + ca.size();
    bool db = std::from_chars(cb.data(), cb.data() + cb.size(), nb).ptr == cb.data() + cb.size();
    if (da && db && na != nb) return na < nb ? -1 : 1;
    if (da != db) return da ? -1 : 1;
    if (!da && ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!ValidIdents(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  while (true) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // No digits and overflow both end here, so "1..2", "1." and an empty text give nothing.
    if (ec != std::errc()) return std::nullopt;
    v.segments.push_back(n);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty() || text.front() != '.') break;
    text.remove_prefix(1);
  }
  if (text.empty()) return v;
  // Letters may also follow the numbers directly: "1.2beta" gives segments 1 and 2 and pre-release
  // "beta".
  if (text.front() == '-') {
    text.remove_prefix(1);
  } else if (!std::isalpha(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  if (!ValidIdents(text)) return std::nullopt;
  v.prerelease = std::string(text);
  return v;
}

int SemVer::CompareCore(const SemVer& other) const {
  auto n = std::max(segments.size(), other.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto a = i < segments.size() ? segments[i] : 0;
    auto b = i < other.segments.size() ? other.segments[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

bool SemVer::AtLeast(const SemVer& min) const {
  int core = CompareCore(min);
  // A release ranks above its own pre-releases, so equal numbers are enough: 1.3.0 meets a bound
  // of 1.3.0-rc1.
  if (prerelease.empty()) return core >= 0;
  // A pre-release meets only a pre-release bound on the same numbers.
  if (min.prerelease.empty() || core != 0) return false;
  return ComparePrerelease(prerelease, min.prerelease) >= 0;
}

}  // namespace kova::models
