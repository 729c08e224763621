#pragma once
// Query filters: compiled once from a filter document, then tested against documents.
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

// Splits a dotted path into its parts.
std::vector<std::string> SplitPath(const std::string& path);
// The value at a dotted path through embedded documents (and array indexes), or null.
const Value* Lookup(const Value& doc, const std::vector<std::string>& parts);

// A regular expression with the server's options: "i" folds case (ASCII and common letters
// beyond), "m" makes ^ and $ match at line ends.
class Regex {
 public:
  Regex(const std::string& pattern, const std::string& options);
  bool Search(const std::string& text) const;

 private:
  std::regex re_;
  bool fold_ = false;
};

class Matcher {
 public:
  // Throws CommandError 2 (BadValue) for an unknown or malformed operator.
  explicit Matcher(const Value& filter);
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  bool Matches(const Value& doc) const;
  // Like Matches, and gives the index of the array element that matched (for "field.$").
  bool Matches(const Value& doc, std::optional<std::size_t>* position) const;
  // The value required for "_id" when the filter is a plain equality on it.
  const Value* IdEquality() const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace kova::tools::devdb
