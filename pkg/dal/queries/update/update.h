#pragma once
// Update documents: operators with their fields, in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "pkg/dal/queries/doc.h"

namespace kova::dal::queries::update {

// A record that carries the time of its last change.
template <class R>
concept Stamped = requires(R& r) {
  r.UpdatedAt = shared::record::Time();
};

// An update document: operators ("$set", "$unset") each with its fields, in the order first used.
// Fields set twice keep their first place and take the later value.
class Update {
 public:
  void Set(const std::string& field, Value v) { Put("$set", field, std::move(v)); }
  void Unset(const std::string& field) { Put("$unset", field, Value::Of("")); }
  // Sets every top-level field of a record's document.
  void SetAll(const Doc& record);
  void Fail(const errors::error& err);

  Doc BsonD() const;
  bool empty() const { return ops_.empty(); }
  // True when a whole record was set (the repositories then stamp "updatedAt").
  bool WholeRecord() const { return whole_; }
  // Keeps the caller's record that a whole-record "$set" was made from (the first one only).
  template <class R>
  void Hold(R* record) {
    if constexpr (Stamped<R>) {
      if (!held_) held_ = Held{typeid(R), [record](shared::record::Time t) { record->UpdatedAt = t; }};
    }
  }
  // True when the whole-record "$set" came from a caller's record of type R.
  template <class R>
  bool Holds() const {
    return held_ && held_->type == typeid(R);
  }
  // Sets the held record's UpdatedAt.
  void StampHeld(shared::record::Time t) const {
    if (held_) held_->stamp(t);
  }
  const errors::error& err() const { return err_; }

 private:
  struct Op {
    std::string name;
    std::vector<std::pair<std::string, Value>> fields;
  };
  void Put(const std::string& op, const std::string& field, Value v);
  struct Held {
    std::type_index type;
    std::function<void(shared::record::Time)> stamp;
  };
  std::vector<Op> ops_;
  bool whole_ = false;
  std::optional<Held> held_;
  errors::error err_;
};

// One update step.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void apply(Update& u) const = 0;
};
using UpdaterRef = std::shared_ptr<const Updater>;

class updateFunc final : public Updater {
 public:
  explicit updateFunc(std::function<void(Update&)> fn) : fn_(std::move(fn)) {}
  void apply(Update& u) const override {
    if (fn_) fn_(u);
  }

 private:
  std::function<void(Update&)> fn_;
};

Update NewUpdate(const std::vector<UpdaterRef>& steps);
template <class... U>
requires(std::is_convertible_v<U, UpdaterRef>&&...) Update NewUpdate(const U&... steps) {
  return NewUpdate(std::vector<UpdaterRef>{steps...});
}

// An update target (dotted paths allowed).
class field {
 public:
  explicit field(std::string name) : name_(std::move(name)) {}
  // Sets the field to the value (null for an absent one).
  template <class T>
  UpdaterRef Set(const T& v) const {
    return SetValue(Value::Of(v));
  }
  UpdaterRef Unset() const;

 private:
  UpdaterRef SetValue(Value v) const;
  std::string name_;
};

field Field(std::string name);

UpdaterRef ModelDoc(Doc record);
// Sets every field of the record, "_id" included with its own value.
template <class R>
UpdaterRef Model(const R& record) {
  Doc d;
  if (auto err = shared::record::ToBson(record, d.get())) {
    return std::make_shared<updateFunc>([err](Update& u) { u.Fail(err); });
  }
  return ModelDoc(std::move(d));
}
// The same for the caller's record itself: the users and Wiegand input format repositories then
// set its UpdatedAt to the time they store.
template <class R>
UpdaterRef Model(R* record) {
  auto set = Model(*record);
  return std::make_shared<updateFunc>([set, record](Update& u) {
    set->apply(u);
    u.Hold(record);
  });
}

}  // namespace kova::dal::queries::update
