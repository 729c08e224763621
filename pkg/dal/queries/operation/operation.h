#pragma once
// Bulk writes made of update-one models.
#include <functional>
#include <memory>
#include <vector>

#include "pkg/dal/queries/doc.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::dal::queries::operation {

// One update-one write: no upsert, no other option.
struct UpdateOneModel {
  Doc Filter;
  Doc Update;
  errors::error err;  // a filter or update that could not be encoded
};

// One setting of an update-one model.
class Operator {
 public:
  virtual ~Operator() = default;
  virtual void apply(UpdateOneModel& m) const = 0;
};
using OperatorRef = std::shared_ptr<const Operator>;

class updateModel final : public Operator {
 public:
  explicit updateModel(std::function<void(UpdateOneModel&)> fn) : fn_(std::move(fn)) {}
  void apply(UpdateOneModel& m) const override {
    if (fn_) fn_(m);
  }

 private:
  std::function<void(UpdateOneModel&)> fn_;
};

OperatorRef SetFilter(const filter::Filter& f);
OperatorRef SetUpdate(const update::Update& u);

// A batch of write models, run by the repository as one bulk write in order.
class BulkWriter {
 public:
  virtual ~BulkWriter() = default;
  virtual void NewUpdateOneModel(const std::vector<OperatorRef>& operators) = 0;
  template <class... O>
  requires(std::is_convertible_v<O, OperatorRef>&&...) void NewUpdateOneModel(const O&... operators) {
    NewUpdateOneModel(std::vector<OperatorRef>{operators...});
  }
  virtual const std::vector<UpdateOneModel>& WriteModel() const = 0;
};

class operations final : public BulkWriter {
 public:
  using BulkWriter::NewUpdateOneModel;
  void NewUpdateOneModel(const std::vector<OperatorRef>& operators) override;
  const std::vector<UpdateOneModel>& WriteModel() const override { return models_; }

 private:
  std::vector<UpdateOneModel> models_;
};

std::unique_ptr<BulkWriter> NewBulkWriter();

}  // namespace kova::dal::queries::operation
