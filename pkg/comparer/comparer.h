#pragma once
// An accumulating equality test, with which records decide whether anything changed, and text
// tests.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/shared/record/record.h"

namespace kova::comparer {

namespace detail {
namespace record = shared::record;

template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<T*> : std::true_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool Comparable();

template <class R>
constexpr bool FieldsComparable() {
  return R::fields.Apply(
      [](const auto&... f) { return (Comparable<typename std::remove_cvref_t<decltype(f)>::Type>() && ...); });
}

// Types compared by value: texts, numbers, booleans, times and records made only of such
// fields (optional ones included). Lists, maps and callables are not.
template <class T>
constexpr bool Comparable() {
  if constexpr (record::IsList<T> || record::IsMap<T> || record::IsBytes<T> || std::is_function_v<T>) {
    return false;
  } else if constexpr (record::IsOptional<T>) {
    return Comparable<typename T::value_type>();
  } else if constexpr (record::Record<T>) {
    return FieldsComparable<T>();
  } else {
    return std::equality_comparable<T>;
  }
}

template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (!Comparable<T>()) {
    return false;
  } else if constexpr (record::Record<T> || record::IsOptional<T>) {
    return record::Equal(a, b);
  } else {
    return a == b;
  }
}

template <class A, class B>
bool Equal(const A& a, const B& b) {
  if constexpr (std::is_null_pointer_v<A> || std::is_same_v<A, std::nullopt_t>) {
    return std::is_same_v<A, B>;
  } else if constexpr (!std::is_same_v<A, B>) {
    return false;
  } else if constexpr (IsPointer<A>::value) {
    if (!a || !b) return !a && !b;
    return Same(*a, *b);
  } else {
    return Same(a, b);
  }
}

bool AnyOf(std::string_view text, std::span<const std::string_view> subs);
}  // namespace detail

// Tests whether a held text contains any of the given texts.
class Container {
 public:
  virtual ~Container() = default;
  // True when the held text contains at least one of `subs`, tried in order; false for none.
  virtual bool Any(std::span<const std::string_view> subs) const = 0;
  template <class... S>
  bool Any(const S&... subs) const {
    if constexpr (sizeof...(S) == 0) {
      return Any(std::span<const std::string_view>());
    } else {
      const std::string_view list[] = {std::string_view(subs)...};
      return Any(std::span<const std::string_view>(list));
    }
  }
};

class contains final : public Container {
 public:
  explicit contains(std::string text) : text_(std::move(text)) {}
  using Container::Any;
  bool Any(std::span<const std::string_view> subs) const override { return detail::AnyOf(text_, subs); }

 private:
  std::string text_;
};

// Feeds pairs of values with Compare and reads Result at the end: true only when every pair was
// equal. Once a pair differs, later pairs are not looked at.
class Comparer {
 public:
  virtual ~Comparer() = default;

  // Both absent: equal. Different types: not equal. Pointers and optionals: both null equal,
  // one null not, else their values one level deep. Lists, maps and records holding them are
  // never equal.
  template <class A, class B>
  void Compare(const A& a, const B& b) {
    if (Result()) Record(detail::Equal(a, b));
  }
  virtual bool Result() const = 0;

  // True when at least one text is given and every text is non-empty.
  template <class... S>
  bool Has(const S&... texts) const {
    return sizeof...(S) > 0 && (!std::string_view(texts).empty() && ...);
  }
  // True when at least one of the texts is non-empty.
  template <class... S>
  bool One(const S&... texts) const {
    return (!std::string_view(texts).empty() || ...);
  }
  contains Contains(std::string_view text) const { return contains(std::string(text)); }

 protected:
  virtual void Record(bool equal) = 0;
};

// Made with eq true, one per comparison.
class comparer final : public Comparer {
 public:
  bool eq = true;
  bool Result() const override { return eq; }

 protected:
  void Record(bool equal) override { eq = equal; }
};

}  // namespace kova::comparer
