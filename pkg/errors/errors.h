#pragma once
// Error values. Failures travel up the call chain as values, never as exceptions:
// `error` is a shared pointer to a failure, null meaning success. A coded `Error` carries a cause,
// an optional message format, the place where it was made and the underlying error; an `Errors`
// list gathers the failures of fan-out work.
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/cause.h"
#include "pkg/errors/format.h"

namespace kova::errors {

// Any failure. `Text` is the English text used in logs.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string Text() const = 0;
};

// A failure or success; a result that must not be ignored.
class [[nodiscard]] error : public std::shared_ptr<Value> {
 public:
  using std::shared_ptr<Value>::shared_ptr;
  error() = default;
  error(std::shared_ptr<Value> value) noexcept : std::shared_ptr<Value>(std::move(value)) {}
};

// A plain failure made from a text (a foreign error: storage, transport, parsing).
error New(std::string text);
// The text of an error, empty for no error.
std::string Text(const error& err);
// "<what>: <the error's text>", for a failure that ends a sequence of steps.
error Annotate(std::string_view what, const error& err);
// A failure reported with a system code (a socket, a file): "<what>: <the code's message>".
// Callers recognise it by its code, never by its text.
error System(std::string what, std::error_code code);
// The code of a failure made by System; an empty code for any other value and for no error.
std::error_code SystemCode(const error& err);

class Error;
class Errors;
using ErrorRef = std::shared_ptr<Error>;
using ErrorsRef = std::shared_ptr<Errors>;

// A coded failure. It is never changed once made: WithCause and WithFormat give new values.
class Error final : public Value {
 public:
  Error(cause::Code code, std::optional<format::Format> fmt, std::string trace, error underlying)
      : code_(code), format_(std::move(fmt)), trace_(std::move(trace)), underlying_(std::move(underlying)) {}

  cause::Code code() const { return code_; }
  const std::optional<format::Format>& format() const { return format_; }
  const std::string& trace() const { return trace_; }
  const error& underlying() const { return underlying_; }

  // The text for people in a language: the format's when set, else the code's.
  std::string Description(std::string_view language) const;
  // "[DESCRIPTION]: %s [ERROR]: %v, [TRACE]: %s", or the underlying coded error's own text.
  std::string Text() const override;

 private:
  cause::Code code_;
  std::optional<format::Format> format_;
  std::string trace_;
  error underlying_;
};

class Errors final : public Value {
 public:
  const std::vector<error>& members() const { return members_; }
  void Add(error member) { members_.push_back(std::move(member)); }
  // Each coded member's description followed by a line feed; other members are skipped.
  std::string Description(std::string_view language) const;
  std::string Text() const override;

 private:
  std::vector<error> members_;
};

using Loc = std::source_location;

// "func: <file>, line: <n>" for a place in the code.
std::string Trace(const Loc& loc);

// A new coded error whose underlying error is the code's English text.
[[nodiscard]] ErrorRef Cause(cause::Code code, Loc loc = Loc::current());
// No error gives null; an `Error` gives itself; anything else is wrapped with code 5000.
[[nodiscard]] ErrorRef Wrap(const error& err, Loc loc = Loc::current());
// A new error with code 5000 and a message format.
[[nodiscard]] ErrorRef Wrapf(format::Code code, format::Args args, Loc loc = Loc::current());
// `err` with another code (a new error with underlying "Internal error" when null); `err` itself
// is left as it was.
[[nodiscard]] ErrorRef WithCause(const ErrorRef& err, cause::Code code, Loc loc = Loc::current());
// `err` with a message format (a new error with code 5000 when null); `err` itself is left as it
// was.
[[nodiscard]] ErrorRef WithFormat(const ErrorRef& err, format::Code code, format::Args args, Loc loc = Loc::current());
// Appends failures to a list, flattening lists and wrapping foreign errors; see errors.cpp.
[[nodiscard]] ErrorsRef Append(const error& first, std::initializer_list<error> more, Loc loc = Loc::current());
[[nodiscard]] inline ErrorsRef Append(const error& first, const error& one, Loc loc = Loc::current()) {
  return Append(first, {one}, loc);
}

// Null for a null or empty list, else the list itself.
error ErrorOrNil(const ErrorsRef& list);
inline error ErrorOrNil(const ErrorRef& err) { return err; }

// True when `err` itself is a coded error with one of the codes.
bool IsCause(const error& err, std::initializer_list<cause::Code> codes);
// Both null, or both present with byte-equal texts.
bool Is(const error& a, const error& b);
// The text for people: a list's or coded error's description, else the text of 5000.
std::string Unwrap(const error& err, std::string_view language);
// The coded error inside `err`, or null.
ErrorRef AsError(const error& err);
// The cause code of `err`: its own code when coded, 5000 otherwise.
cause::Code CodeOf(const error& err);

// The value of a call that can fail: a T, or a non-null error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(error err) : v_(std::in_place_index<1>, std::move(err)) {}
  template <class E>
  requires std::is_convertible_v<std::shared_ptr<E>, error> &&
      (!std::is_convertible_v<std::shared_ptr<E>, T>)Result(std::shared_ptr<E> err)
      : v_(std::in_place_index<1>, error(std::move(err))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure, or null when the call succeeded.
  error err() const { return ok() ? error() : std::get<1>(v_); }

 private:
  std::variant<T, error> v_;
};

}  // namespace kova::errors
