#pragma once
// What all stored records share: list helpers and the audit-subject interface.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/dal/queries/doc.h"
#include "pkg/errors/errors.h"
#include "pkg/shared/record/record.h"

namespace kova::models {

namespace rec = shared::record;

// The ids of a list of records, in list order.
template <class R>
std::vector<std::string> IDs(const std::vector<R>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(r.ID);
  return out;
}

// The records as documents, in list order, for a many-insert.
template <class R>
errors::Result<std::vector<dal::queries::Doc>> MongoDoc(const std::vector<R>& list) {
  std::vector<dal::queries::Doc> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto err = rec::ToBson(list[i], out[i].get())) return err;
  }
  return out;
}

// A record an audit entry can be about.
class Resourcer {
 public:
  virtual ~Resourcer() = default;
  virtual bool IsNil() const = 0;
  // The qualified name of the record's type, for errors.
  virtual std::string_view TypeName() const = 0;
};

// A reference to a record (null when there is none) as an audit subject.
template <class R>
class ResourceRef final : public Resourcer {
 public:
  explicit ResourceRef(const R* record) : record_(record) {}
  bool IsNil() const override { return record_ == nullptr; }
  std::string_view TypeName() const override { return rec::TypeName<R>(); }
  const R* get() const { return record_; }

 private:
  const R* record_;
};

}  // namespace kova::models
