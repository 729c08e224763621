#pragma once
// Update documents: operator updates ($set, $unset, $inc, $setOnInsert, $push), replacements and
// the seed of an upserted document.
#include <optional>
#include <string>
#include <vector>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

// What an update changed, as change events report it.
struct UpdateDescription {
  bool replaced = false;
  Value updated = Value::Document();  // dotted path -> new value
  std::vector<std::string> removed;
};

// True for an update made of operators, false for a replacement. Throws 9 for a mix.
bool IsOperatorUpdate(const Value& update);

// Applies `update` to `doc`. `position` is the array index the query matched (for "$"),
// `inserting` is set for an upsert. Throws CommandError (66 for a changed _id).
void ApplyUpdate(Value& doc, const Value& update, std::optional<std::size_t> position, bool inserting,
                 UpdateDescription* desc);

// The document an upsert starts from: the query's equalities, also inside "$and" and "$eq".
Value UpsertSeed(const Value& filter);

// Sets a dotted path, creating embedded documents on the way. Throws 28 when a scalar is in the way.
void SetPath(Value& doc, const std::vector<std::string>& parts, Value v);

}  // namespace kova::tools::devdb
