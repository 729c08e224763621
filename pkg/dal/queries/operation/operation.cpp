/*
 * Builds operators that each fill one part of an update-one model, then applies a list of them in
 * turn to a fresh model and appends it to the batch.
 */
#include "pkg/dal/queries/operation/operation.h"

namespace kova::dal::queries::operation {

OperatorRef SetFilter(const filter::Filter& f) {
  return std::make_shared<updateModel>([doc = f.BsonM(), err = f.err()](UpdateOneModel& m) {
    m.Filter = doc;
    // Keeps the first error: a later operator replaces the filter but cannot clear the error.
    if (!m.err) m.err = err;
  });
}

OperatorRef SetUpdate(const update::Update& u) {
  return std::make_shared<updateModel>([doc = u.BsonD(), err = u.err()](UpdateOneModel& m) {
    m.Update = doc;
    if (!m.err) m.err = err;
  });
}

void operations::NewUpdateOneModel(const std::vector<OperatorRef>& operators) {
  UpdateOneModel m;
  for (const auto& op : operators) {
    if (op) op->apply(m);
  }
  models_.push_back(std::move(m));
}

std::unique_ptr<BulkWriter> NewBulkWriter() { return std::make_unique<operations>(); }

}  // namespace kova::dal::queries::operation
