/*
 * Parses rule texts into clauses and walks records and values against them. Struct and Var each
 * create a findings vector and a Walk that fills it, then return null if it stayed empty or wrap
 * it in ValidationErrors. Walk recurses through nested records and lists, and after a record's
 * fields it runs the record rule registered for that type, which appends to the same vector
 * through RecordLevel. Rules have to be registered before checks start, because the walk reads
 * both rule tables without locking.
 */
#include "pkg/validator/validator.h"

#include <fmt/format.h>

#include <utility>

namespace kova::validator {
namespace {

// Both members are views into the rule text, so parsed clauses must not outlive it.
struct Alternative {
  std::string_view name;
  std::string_view param;
};

// One comma-separated part of a rule text: one rule, or alternatives joined by "|".
struct Clause {
  std::string_view text;
  std::vector<Alternative> alternatives;

  // A clause with alternatives never matches, so "omitempty" and "dive" lose their special meaning
  // when joined to another rule by "|".
  bool Is(std::string_view name) const { return alternatives.size() == 1 && alternatives[0].name == name; }
  std::string Tag() const { return std::string(alternatives.size() == 1 ? alternatives[0].name : text); }
};

// Keeps empty parts: "a,,b" gives three, and an empty text gives one.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    // When no separator is left, the count is huge rather than exact, and substr cuts it off at
    // the end of the text.
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<Clause> Parse(std::string_view rule) {
  std::vector<Clause> clauses;
  if (rule.empty()) return clauses;
  for (auto part : Split(rule, ',')) {
    // Skipping empty parts means each clause has at least one alternative, which Fail relies on.
    if (part.empty()) continue;
    Clause c{part, {}};
    for (auto alt : Split(part, '|')) {
      // Only the first equals sign splits, so a parameter may contain more of them.
      const auto eq = alt.find('=');
      c.alternatives.push_back(eq == std::string_view::npos ? Alternative{alt, {}}
                                                            : Alternative{alt.substr(0, eq), alt.substr(eq + 1)});
    }
    clauses.push_back(std::move(c));
  }
  return clauses;
}

// These names and characters belong to the rule syntax. Other standard names, such as "min", may
// be replaced.
bool IsReserved(std::string_view name) {
  return name.empty() || name == "omitempty" || name == "dive" || name == "required" || name == "-" ||
         name.find_first_of(",|= ") != std::string_view::npos;
}

}  // namespace

// One run of the rules over a record or a value, gathering findings.
class Walk {
 public:
  Walk(const Validator& validator, std::vector<FieldError>& out) : v_(validator), out_(out) {}

  void Record(const RecordView& record, const std::string& path) {
    for (const auto& f : record.fields) {
      // Skips the field altogether, including any record nested in it.
      if (f.rule == "-") continue;
      Field(path + "." + std::string(f.name), std::string(f.name), Parse(f.rule), 0, f.value);
    }
    const auto rule = v_.record_rules_.find(record.type);
    // Runs even when field rules have failed, so it must cope with invalid field values. The path
    // is passed as a view and holds only during this call.
    if (rule != v_.record_rules_.end()) rule->second(RecordLevel(v_, record, path, out_));
  }

  // Checks the clauses from `start` on and stops at the first failure, so a value gets at most one
  // finding from its own clauses. Dive passes a later `start` to apply the remaining clauses to
  // list members.
  void Field(const std::string& path, const std::string& field, const std::vector<Clause>& clauses, std::size_t start,
             const Value& value) {
    if (value.kind() == Value::Kind::kAbsent) {
      // No rule is run on an absent value; the first clause is reported as failed whatever it is.
      // Without clauses the value passes.
      if (start < clauses.size() && !clauses[start].Is("omitempty")) Fail(path, field, clauses[start], value);
      return;
    }
    if (value.kind() == Value::Kind::kRecord) {
      // A present record is judged by its own fields and record rule; clauses on the field holding
      // it are not run.
      if (value.record()) Record(*value.record(), path);
      return;
    }
    for (std::size_t i = start; i < clauses.size(); ++i) {
      const auto& c = clauses[i];
      if (c.Is("omitempty")) {
        if (!value.HasValue()) return;
      } else if (c.Is("dive")) {
        Dive(path, field, clauses, i + 1, value, c);
        return;
      } else if (!Passes(c, value)) {
        Fail(path, field, c, value);
        return;
      }
    }
  }

 private:
  void Dive(const std::string& path, const std::string& field, const std::vector<Clause>& clauses, std::size_t next,
            const Value& value, const Clause& dive) {
    if (value.kind() != Value::Kind::kList) {
      Fail(path, field, dive, value);
      return;
    }
    // An empty list yields no findings, so a list that must have members needs a clause such as
    // "gt=0" before "dive".
    for (std::size_t j = 0; j < value.items().size(); ++j) {
      const auto index = "[" + std::to_string(j) + "]";
      Field(path + index, field + index, clauses, next, value.items()[j]);
    }
  }

  bool Passes(const Clause& c, const Value& value) const {
    for (const auto& alt : c.alternatives) {
      const auto rule = v_.rules_.find(alt.name);
      // An unknown name counts as a failed alternative, not as an error.
      if (rule != v_.rules_.end() && rule->second(value, alt.param)) return true;
    }
    return false;
  }

  void Fail(const std::string& path, const std::string& field, const Clause& c, const Value& value) {
    // The parameter comes from the last alternative: "max=5" gives "5", but "lt=1|email" gives an
    // empty one.
    out_.push_back({field, path, c.Tag(), std::string(c.alternatives.back().param), value.Show()});
  }

  const Validator& v_;
  std::vector<FieldError>& out_;
};

std::vector<std::string> Validator::UnknownRules(std::string_view rule) const {
  std::vector<std::string> unknown;
  for (const auto& clause : Parse(rule)) {
    for (const auto& alt : clause.alternatives) {
      if (alt.name == "omitempty" || alt.name == "dive" || rules_.contains(alt.name)) continue;
      unknown.emplace_back(alt.name);
    }
  }
  return unknown;
}

std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& e : items_) {
    if (!out.empty()) out += '\n';
    out += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", e.name_path, e.field, e.tag);
  }
  return out;
}

ValidationErrorsRef FindingsOf(const errors::error& err) {
  // The cast shares ownership, so the caller gets the same findings object, not a copy.
  if (auto found = std::dynamic_pointer_cast<ValidationErrors>(err)) return found;
  const auto coded = errors::AsError(err);
  if (!coded || !coded->underlying()) return nullptr;
  return FindingsOf(coded->underlying());
}

// Starts a separate check with its own findings, so a failure here adds nothing to the record's
// findings until Report is called.
bool RecordLevel::Passes(const Value& value, std::string_view rule) const { return validator_.Passes(value, rule); }

void RecordLevel::Report(std::string_view field, std::string_view tag, const Value& value) const {
  out_.push_back(
      {std::string(field), std::string(path_) + "." + std::string(field), std::string(tag), "", value.Show()});
}

Validator::Validator() : rules_(StandardRules()) {}

errors::error Validator::RegisterRule(std::string_view name, FieldRule rule) {
  // Checked before the table is touched, so a refused call leaves an existing rule in place.
  if (IsReserved(name) || !rule)
    return errors::New(fmt::format("validation rule name '{}' is empty or reserved", name));
  rules_.insert_or_assign(std::string(name), std::move(rule));
  return nullptr;
}

errors::error Validator::RegisterRecordRule(std::string_view type, RecordRule rule) {
  if (type.empty() || !rule) return errors::New("record rule needs a type name and a rule");
  record_rules_.insert_or_assign(std::string(type), std::move(rule));
  return nullptr;
}

ValidationErrorsRef Validator::Struct(const RecordView& record) const {
  std::vector<FieldError> out;
  Walk(*this, out).Record(record, std::string(record.type));
  return out.empty() ? nullptr : std::make_shared<ValidationErrors>(std::move(out));
}

ValidationErrorsRef Validator::Var(const Value& value, std::string_view rule) const {
  std::vector<FieldError> out;
  // There is no field name to report, so findings for the value itself have an empty field and
  // path.
  Walk(*this, out).Field("", "", Parse(rule), 0, value);
  return out.empty() ? nullptr : std::make_shared<ValidationErrors>(std::move(out));
}

bool Validator::Passes(const Value& value, std::string_view rule) const { return Var(value, rule) == nullptr; }

}  // namespace kova::validator
