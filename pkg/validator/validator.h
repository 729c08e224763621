#pragma once
// The validator of records: field rules written as rule texts ("required,min=1,max=50",
// alternatives joined by "|", "dive" into lists), custom field rules and record-level rules.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/validator/record_view.h"
#include "pkg/validator/rules.h"
#include "pkg/validator/value.h"

namespace kova::validator {

// One finding: a value that failed a rule.
struct FieldError {
  std::string field;      // declared field name ("FirstName"; "DevicesIDs[0]" for a list member)
  std::string name_path;  // record type and field names joined by "." ("CreateUserRequest.FirstName")
  std::string tag;        // the failed rule: its name ("max"), or an alternative as written ("lt=1|email")
  std::string param;      // the failed rule's parameter ("50"), empty when none
  std::string value;      // the value as printed
};

// The findings of one check, in field order; an error value of its own.
class ValidationErrors final : public errors::Value {
 public:
  explicit ValidationErrors(std::vector<FieldError> items) : items_(std::move(items)) {}
  const std::vector<FieldError>& items() const { return items_; }
  // One line per finding: "Key: '<path>' Error:Field validation for '<field>' failed on the '<tag>' tag".
  std::string Text() const override;

 private:
  std::vector<FieldError> items_;
};
using ValidationErrorsRef = std::shared_ptr<ValidationErrors>;

// The findings carried by `err`: the error itself or the underlying error of a coded error,
// followed down the chain; null when there are none.
ValidationErrorsRef FindingsOf(const errors::error& err);

class Validator;

// What a record-level rule sees: the record, the rules and a place to report findings.
class RecordLevel {
 public:
  RecordLevel(const Validator& validator, const RecordView& record, std::string_view path, std::vector<FieldError>& out)
      : validator_(validator), record_(record), path_(path), out_(out) {}
  const RecordView& record() const { return record_; }
  // True when the value passes the rule text.
  bool Passes(const Value& value, std::string_view rule) const;
  // Adds a finding under `field` with `tag` as the failed rule.
  void Report(std::string_view field, std::string_view tag, const Value& value) const;

 private:
  const Validator& validator_;
  const RecordView& record_;
  std::string_view path_;
  std::vector<FieldError>& out_;
};

using RecordRule = std::function<void(const RecordLevel& level)>;

// Safe for concurrent checks once every rule is registered.
class Validator {
 public:
  // A validator with the standard rules only.
  Validator();

  // Adds (or replaces) a field rule; fails on an empty or reserved name or an empty rule.
  errors::error RegisterRule(std::string_view name, FieldRule rule);
  // Adds a rule run after the field rules of every record of that type, wherever it stands.
  errors::error RegisterRecordRule(std::string_view type, RecordRule rule);

  // Checks a record, its nested records and the list members under "dive"; null when valid.
  ValidationErrorsRef Struct(const RecordView& record) const;
  template <rec::Record R>
  ValidationErrorsRef Struct(const R& record) const {
    return Struct(*View(record));
  }
  // Checks one value against a rule text; null when it passes.
  ValidationErrorsRef Var(const Value& value, std::string_view rule) const;
  bool Passes(const Value& value, std::string_view rule) const;
  // The names in a rule text that name no rule ("omitempty" and "dive" are always known); a
  // misspelt name would fail every value.
  std::vector<std::string> UnknownRules(std::string_view rule) const;

 private:
  friend class Walk;
  RuleTable rules_;
  std::map<std::string, RecordRule, std::less<>> record_rules_;
};
using ValidatorPtr = std::shared_ptr<const Validator>;

// Fixed lists the server's rules read.
struct Vocabulary {
  std::vector<std::string> time_zones;                                 // for "timeZone"
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // for "xOneOf", by name
};

// The server's validator: the standard rules, "regExpNotWhitespaces", "ipv4WithPort",
// "timeZone", "timeFormat", "xOneOf", and the record rules of "UpdateNetworkConfigRequest",
// "DateTimeConfigRequest" and "CreateWiegandInSettingsRequest" (card number and facility code
// end within the frame).
errors::Result<ValidatorPtr> New(Vocabulary vocabulary);

}  // namespace kova::validator
