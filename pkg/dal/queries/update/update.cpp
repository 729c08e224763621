/*
 * Collects update steps into an ordered list of operators with their fields, then writes that list
 * as one BSON document. NewUpdate runs the steps in turn on an empty Update, and sets and unsets
 * all end in Put. An error does not stop later steps, so callers need to look at err() before they
 * use BsonD().
 */
#include "pkg/dal/queries/update/update.h"

namespace kova::dal::queries::update {

void Update::Put(const std::string& op, const std::string& field, Value v) {
  // A value with an error is left out of the document.
  if (v.err()) return Fail(v.err());
  Op* target = nullptr;
  for (auto& o : ops_) {
    if (o.name == op) target = &o;
  }
  if (!target) target = &ops_.emplace_back(Op{op, {}});
  for (auto& [k, old] : target->fields) {
    if (k == field) {
      old = std::move(v);
      return;
    }
  }
  target->fields.emplace_back(field, std::move(v));
}

void Update::SetAll(const Doc& record) {
  // Set before the document is read, so WholeRecord() is true even when reading fails.
  whole_ = true;
  bson_iter_t it;
  if (!bson_iter_init(&it, record.get())) return Fail(errors::New("invalid record document"));
  while (bson_iter_next(&it)) Set(bson_iter_key(&it), Value::FromIter(&it));
}

void Update::Fail(const errors::error& err) {
  if (!err_) err_ = err;
}

Doc Update::BsonD() const {
  Doc d;
  for (const auto& op : ops_) {
    Doc inner;
    for (const auto& [k, v] : op.fields) v.AppendTo(inner.get(), k);
    bson_append_document(d.get(), op.name.data(), static_cast<int>(op.name.size()), inner.get());
  }
  return d;
}

Update NewUpdate(const std::vector<UpdaterRef>& steps) {
  Update u;
  for (const auto& s : steps) {
    if (s) s->apply(u);
  }
  return u;
}

UpdaterRef field::SetValue(Value v) const {
  // The step owns its name and value, so it can outlive the field object and be applied more than
  // once.
  return std::make_shared<updateFunc>([name = name_, v = std::move(v)](Update& u) { u.Set(name, v); });
}

UpdaterRef field::Unset() const {
  return std::make_shared<updateFunc>([name = name_](Update& u) { u.Unset(name); });
}

field Field(std::string name) { return field(std::move(name)); }

UpdaterRef ModelDoc(Doc record) {
  return std::make_shared<updateFunc>([d = std::move(record)](Update& u) { u.SetAll(d); });
}

}  // namespace kova::dal::queries::update
