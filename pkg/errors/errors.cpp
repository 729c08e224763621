/*
 * Makes, converts and prints failures that travel as shared pointers, with null standing for
 * success. Dynamic casts sort a value into plain text, system code, coded error or list. A foreign
 * failure gets its code and trace in Wrap or while being appended; WithCause and WithFormat then
 * carry that trace into a new value, whereas Append changes an existing list in place. Log text
 * follows the chain inward through coded errors and lists, while text for people comes from the
 * outermost value.
 */
#include "pkg/errors/errors.h"

#include <fmt/format.h>

namespace kova::errors {
namespace {

class Plain final : public Value {
 public:
  explicit Plain(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Keeps the system code beside its text, so SystemCode can hand the code back without parsing a
// message.
class SystemError final : public Value {
 public:
  SystemError(std::string what, std::error_code code) : what_(std::move(what)), code_(code) {}
  std::string Text() const override { return what_ + ": " + code_.message(); }
  std::error_code code() const { return code_; }

 private:
  std::string what_;
  std::error_code code_;
};

// One shared value lies under each cause that has no English text, such as Undefined (1000).
const error& UndefinedError() {
  static const error e = New("undefined internal error");
  return e;
}

error EnglishError(cause::Code code) {
  auto text = cause::EnglishText(code);
  return text.empty() ? UndefinedError() : New(std::string(text));
}

error InternalText() { return New(std::string(cause::EnglishText(cause::InternalError))); }

std::string LogLine(std::string_view description, const std::string& underlying, std::string_view trace) {
  return fmt::format("[DESCRIPTION]: {} [ERROR]: {}, [TRACE]: {}", description, underlying, trace);
}

// Null is dropped first, so fan-out results can be passed unfiltered. Lists must be recognised
// before Wrap is reached, because Wrap would turn a whole list into one member with code 5000.
void AddTo(Errors& list, const error& candidate, const Loc& loc) {
  if (!candidate) return;
  if (auto nested = std::dynamic_pointer_cast<Errors>(candidate)) {
    for (const auto& m : nested->members()) list.Add(m);
    return;
  }
  if (auto coded = std::dynamic_pointer_cast<Error>(candidate)) {
    // A wrapped list is flattened so that no failure is hidden behind one code.
    if (auto inner = std::dynamic_pointer_cast<Errors>(coded->underlying())) {
      for (const auto& m : inner->members()) list.Add(m);
      return;
    }
    list.Add(coded);
    return;
  }
  // Passes the caller's place along, so the trace names the Append call and not this line.
  list.Add(Wrap(candidate, loc));
}

}  // namespace

error New(std::string text) { return std::make_shared<Plain>(std::move(text)); }

std::string Text(const error& err) { return err ? err->Text() : std::string(); }

error Annotate(std::string_view what, const error& err) { return New(fmt::format("{}: {}", what, Text(err))); }

error System(std::string what, std::error_code code) { return std::make_shared<SystemError>(std::move(what), code); }

std::error_code SystemCode(const error& err) {
  auto system = std::dynamic_pointer_cast<SystemError>(err);
  return system ? system->code() : std::error_code();
}

std::string Trace(const Loc& loc) { return fmt::format("func: {}, line: {}", loc.file_name(), loc.line()); }

std::string Error::Description(std::string_view language) const {
  if (format_) return format_->Description(language);
  return std::string(cause::Text(code_, language));
}

std::string Error::Text() const {
  // The inner text replaces this error's own log line, so its code, format and trace do not show
  // there. The code and format still decide Description.
  if (std::dynamic_pointer_cast<Errors>(underlying_) || std::dynamic_pointer_cast<Error>(underlying_)) {
    return underlying_->Text();
  }
  std::string description(cause::EnglishText(code_));
  if (description.empty()) description = cause::EnglishText(cause::InternalError);
  if (format_) {
    // An empty result, as for a format code without a row, leaves the cause text in place.
    // Description has no such step and returns the format's text even when it is empty.
    auto formatted = format_->Description("en");
    if (!formatted.empty()) description = std::move(formatted);
  }
  return LogLine(description, errors::Text(underlying_), trace_);
}

std::string Errors::Description(std::string_view language) const {
  std::string out;
  for (const auto& m : members_) {
    if (auto coded = std::dynamic_pointer_cast<Error>(m)) {
      out += coded->Description(language);
      out += '\n';
    }
  }
  return out;
}

std::string Errors::Text() const {
  auto member = [](const error& m) {
    if (std::dynamic_pointer_cast<Error>(m) || std::dynamic_pointer_cast<Errors>(m)) return m->Text();
    return LogLine("undefined", errors::Text(m), "undefined");
  };
  // A lone member keeps its text without the line feed that ends each entry of a longer list.
  if (members_.size() == 1) return member(members_.front());
  std::string out;
  for (const auto& m : members_) {
    out += member(m);
    out += '\n';
  }
  return out;
}

ErrorRef Cause(cause::Code code, Loc loc) {
  return std::make_shared<Error>(code, std::nullopt, Trace(loc), EnglishError(code));
}

ErrorRef Wrap(const error& err, Loc loc) {
  if (!err) return nullptr;
  if (auto coded = std::dynamic_pointer_cast<Error>(err)) return coded;
  return std::make_shared<Error>(cause::InternalError, std::nullopt, Trace(loc), err);
}

ErrorRef Wrapf(format::Code code, format::Args args, Loc loc) {
  return std::make_shared<Error>(cause::InternalError, format::Format(code, std::move(args)), Trace(loc),
                                 InternalText());
}

ErrorRef WithCause(const ErrorRef& err, cause::Code code, Loc loc) {
  if (!err) return std::make_shared<Error>(code, std::nullopt, Trace(loc), InternalText());
  // A format already set is kept and still wins over the new code's text in Description. Recoding
  // a plain 4000 to 5001 logs "Device does not respond" with "No such device" as the underlying
  // text.
  return std::make_shared<Error>(code, err->format(), err->trace(), err->underlying());
}

ErrorRef WithFormat(const ErrorRef& err, format::Code code, format::Args args, Loc loc) {
  if (!err) return Wrapf(code, std::move(args), loc);
  return std::make_shared<Error>(err->code(), format::Format(code, std::move(args)), err->trace(), err->underlying());
}

ErrorsRef Append(const error& first, std::initializer_list<error> more, Loc loc) {
  // A list given first is extended and handed back, so other holders of it see the new members.
  // Anything else starts a new list.
  auto list = std::dynamic_pointer_cast<Errors>(first);
  if (!list) {
    list = std::make_shared<Errors>();
    AddTo(*list, first, loc);
  }
  for (const auto& e : more) AddTo(*list, e, loc);
  return list;
}

error ErrorOrNil(const ErrorsRef& list) {
  // An empty list has to become null, since callers read a non-null pointer as failure.
  if (!list || list->members().empty()) return nullptr;
  return list;
}

bool IsCause(const error& err, std::initializer_list<cause::Code> codes) {
  auto coded = std::dynamic_pointer_cast<Error>(err);
  if (!coded) return false;
  for (auto c : codes) {
    if (coded->code() == c) return true;
  }
  return false;
}

bool Is(const error& a, const error& b) {
  if (!a || !b) return !a && !b;
  // A coded error's text includes its trace, so two errors with one code made on different lines
  // differ.
  return a->Text() == b->Text();
}

std::string Unwrap(const error& err, std::string_view language) {
  if (auto list = std::dynamic_pointer_cast<Errors>(err)) return list->Description(language);
  if (auto coded = std::dynamic_pointer_cast<Error>(err)) return coded->Description(language);
  return std::string(cause::Text(cause::InternalError, language));
}

ErrorRef AsError(const error& err) { return std::dynamic_pointer_cast<Error>(err); }

cause::Code CodeOf(const error& err) {
  auto coded = AsError(err);
  return coded ? coded->code() : cause::InternalError;
}

}  // namespace kova::errors
