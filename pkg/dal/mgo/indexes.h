#pragma once
// The indexes of the production database.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/dal/mgo/driver.h"

namespace kova::dal::mgo {

using Ctx = context::Context;

// Runs a command on a database of the deployment; the server's error comes back unchanged.
errors::error RunCommand(const Ctx& ctx, const DB& db, const std::string& database, const Doc& cmd);

class IndexOptions {
 public:
  virtual ~IndexOptions() = default;
  virtual errors::error apply(const Ctx& ctx, const DB& db, const std::string& collection,
                              const std::string& field) const = 0;
};
using IndexOptionsRef = std::shared_ptr<const IndexOptions>;

class IndexModel {
 public:
  virtual ~IndexModel() = default;
  virtual errors::error apply(const Ctx& ctx, const DB& db) const = 0;
};
using IndexModelRef = std::shared_ptr<const IndexModel>;

// Index settings: {"unique": true}, {"expireAfterSeconds": n} and the like.
IndexOptionsRef withOptions(const Doc& settings);
IndexModelRef newIndex(const std::string& collection, const std::string& field,
                       const std::vector<IndexOptionsRef>& options = {});

// The 48 indexes, in order of creation.
std::vector<IndexModelRef> indexModels(std::int32_t sessionTTL);
errors::error createIndexes(const Ctx& ctx, const DB& db, const std::vector<IndexModelRef>& models);
errors::error initIndexes(const Ctx& ctx, const DB& db, std::int32_t sessionTTL);

}  // namespace kova::dal::mgo
