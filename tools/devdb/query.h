#pragma once
// Sorting, projection and the aggregation stages that run over documents.
#include <string>
#include <vector>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

struct SortKey {
  std::vector<std::string> path;
  int direction = 1;
};

// Throws 2 for a direction other than 1 or -1.
std::vector<SortKey> ParseSort(const Value& sort);
// Stable sort in BSON order; a missing field sorts as null, an array by its least (or greatest) element.
void SortDocs(std::vector<Value>& docs, const std::vector<SortKey>& keys);

// A find projection: inclusion (with "_id" shown unless hidden) or exclusion.
class Projection {
 public:
  explicit Projection(const Value& def);
  bool Empty() const { return def_.doc.empty(); }
  Value Apply(const Value& doc) const;

 private:
  Value def_;
  bool inclusion_ = false;
  bool hide_id_ = false;
};

// Runs the stages $match, $group, $sort, $skip, $limit, $project and $count over `docs`.
std::vector<Value> RunStages(std::vector<Value> docs, const std::vector<Value>& stages);

}  // namespace kova::tools::devdb
