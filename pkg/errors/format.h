#pragma once
// Message formats: texts with "%v" places filled in order by arguments.
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace kova::errors::format {

enum Code : int {
  UserDuplication = 1000,
  UserInvalidStatus = 1001,
  UserUpdatedFailed = 1002,
  UserNotExist = 1003,
  FieldMustBeEmpty = 1004,
  FieldMustBeGreater = 1005,
  FieldMustBeLess = 1006,
  FieldDuplication = 1007,
  FieldRequired = 1008,
  FirmwareUpdateFailed = 1009,
  ThisCardIDExists = 1010,
  ThisUserIDExists = 1011,
  InternalError = 5000,
};

// One argument of a format, kept as its text form.
struct Arg {
  std::string text;
  Arg(std::string_view s) : text(s) {}
  Arg(const char* s) : text(s) {}
  Arg(const std::string& s) : text(s) {}
  Arg(bool b) : text(b ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Arg(I v) : text(std::to_string(v)) {}
  Arg(double v);
};
using Args = std::vector<Arg>;

// A format code with its arguments.
class Format {
 public:
  Format(Code code, Args args) : code_(code), args_(std::move(args)) {}
  Code code() const { return code_; }
  const Args& args() const { return args_; }
  // The filled text in a language; empty for an unknown language or a code without a row.
  std::string Description(std::string_view language) const;

 private:
  Code code_;
  Args args_;
};

// The raw format text of a language, empty when there is none.
std::string_view Text(Code code, std::string_view language);

// Fills each "%v" of a format, in order, with the arguments' texts.
std::string Fill(std::string_view text, const Args& args);

}  // namespace kova::errors::format
