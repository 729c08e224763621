#pragma once
// Semantic versions as terminals report them ("v1.2", "1.3.0-rc1+build").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::models {

struct SemVer {
  std::vector<std::uint64_t> segments;
  std::string prerelease;  // without the hyphen; empty for a release

  // Nothing for a text that is not a version.
  static std::optional<SemVer> Parse(std::string_view text);
  // Segments numerically from the left, missing ones as 0; build data ignored.
  int CompareCore(const SemVer& other) const;
  // Whether this version satisfies ">= min".
  bool AtLeast(const SemVer& min) const;
};

}  // namespace kova::models
