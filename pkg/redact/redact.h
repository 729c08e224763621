#pragma once
// Printable copies of settings records with their sensitive text fields replaced.
// A record takes part when `FieldTable<R>::kFields` is a tuple of entries, each with a `name`
// (the field's name) and a `member` (a pointer to the member).
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";

template <class R>
struct FieldTable;

template <class R>
concept Record = requires {
  FieldTable<R>::kFields;
};

namespace detail {
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class R, class F>
void ForEachField(R& record, F&& visit) {
  std::apply([&](const auto&... field) { (visit(field.name, record.*(field.member)), ...); },
             FieldTable<std::remove_const_t<R>>::kFields);
}
}  // namespace detail

// "scheme://user:password@host/..." gives "scheme://[REDACTED]@host/..."; a text without
// user-info is returned unchanged.
std::string MaskUserInfo(std::string_view uri);

class Redactor {
 public:
  // `names` are replaced whole; `address_names` are connection addresses whose user-info is
  // masked. Names match field names in any letter case.
  explicit Redactor(std::initializer_list<std::string_view> names,
                    std::initializer_list<std::string_view> address_names = {});
  Redactor(const std::vector<std::string>& names, const std::vector<std::string>& address_names);

  bool Sensitive(std::string_view field_name) const;
  bool Address(std::string_view field_name) const;
  bool Empty() const { return names_.empty() && addresses_.empty(); }

  // Copies `source` into `destination` deeply: shared targets get their own copies, so redacting
  // the copy never reaches the source. With no names nothing is copied.
  template <class T>
  errors::error Clone(const T& source, T& destination) const {
    if (Empty()) return nullptr;
    try {
      T copy = source;
      Detach(copy);
      destination = std::move(copy);
    } catch (const std::exception& e) {
      return errors::New(std::string("clone recovered: ") + e.what());
    }
    return nullptr;
  }

  // Replaces the sensitive text fields of `target` at any depth. Texts held directly in a list
  // are left alone whatever the list is called.
  template <class T>
  void Redact(T& target) const {
    if (!Empty()) Walk(target);
  }

 private:
  template <class T>
  static void Detach(T& value) {
    if constexpr (detail::IsShared<T>::value) {
      if (value) {
        auto own = std::make_shared<std::remove_const_t<typename T::element_type>>(*value);
        Detach(*own);
        value = std::move(own);
      }
    } else if constexpr (detail::IsOptional<T>::value) {
      if (value) Detach(*value);
    } else if constexpr (detail::IsVector<T>::value) {
      for (auto& e : value) Detach(e);
    } else if constexpr (Record<T>) {
      detail::ForEachField(value, [](std::string_view, auto& member) { Detach(member); });
    }
  }

  template <class T>
  void Walk(T& value) const {
    if constexpr (detail::IsShared<T>::value || detail::IsOptional<T>::value) {
      if (value) Walk(*value);
    } else if constexpr (detail::IsVector<T>::value) {
      for (auto& e : value) Walk(e);
    } else if constexpr (Record<T>) {
      detail::ForEachField(value, [this](std::string_view name, auto& member) { Field(name, member); });
    }
  }

  template <class T>
  void Field(std::string_view name, T& value) const {
    if constexpr (detail::IsShared<T>::value || detail::IsOptional<T>::value) {
      if (value) Field(name, *value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (Sensitive(name)) {
        value = kRedacted;
      } else if (Address(name)) {
        value = MaskUserInfo(value);
      }
    } else {
      Walk(value);
    }
  }

  std::set<std::string, std::less<>> names_;
  std::set<std::string, std::less<>> addresses_;
};

}  // namespace kova::redact
