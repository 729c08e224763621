/*
 * Reduces the old and new JSON forms of a changed record to the fields that differ, stores them
 * with the acting user and the subject as one audit entry, and lists or exports stored entries.
 * `Create` fills the subject, then takes the details from `PrepareAuditLogDetails`, which filters
 * both values through `ToMap` before comparing them, so excluded and secret keys never reach the
 * repository. `Get` and `Export` build their filter and sort with the same helpers. `Export` also
 * records itself through `Create`, once its outcome is known.
 */
#include "pkg/component/audit_logs.h"

#include <array>
#include <cctype>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "pkg/api/models/logs.h"
#include "pkg/component/common/audit_export.h"
#include "pkg/dal/mgo/repositories.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/io-engine/engine.h"
#include "pkg/models/models.h"
#include "pkg/redact/rule.h"

namespace kova::component {
namespace {

namespace rec = shared::record;
using JsonMap = std::map<std::string, rec::Any>;

// Keys never recorded in details besides the secrets of the redaction rule (credentials, keys,
// biometric templates and pictures): derived flags, the logo and bulky settings.
constexpr std::array<std::string_view, 10> kNotAllowedFields{
    "updatedAt", "active",           "companyLogo", "timezone",     "language",
    "database",  "isUpdateRequired", "inner",       "auditActions", "supportedTimezones"};

// The subject of entries that concern no record. `FillResource` recognises it by its type, not by
// its address.
class noResource final : public models::Resourcer {
 public:
  bool IsNil() const override { return true; }
  std::string_view TypeName() const override { return "nil"; }
};

bool IsNumber(const rec::Any& v) {
  using K = rec::Any::Kind;
  return v.kind() == K::Int || v.kind() == K::Uint || v.kind() == K::Double;
}

// Expects a value for which `IsNumber` holds: any kind other than Int and Uint is read as a
// double.
long double NumberOf(const rec::Any& v) {
  switch (v.kind()) {
    case rec::Any::Kind::Int: return static_cast<long double>(v.AsInt());
    case rec::Any::Kind::Uint: return static_cast<long double>(v.AsUint());
    default: return static_cast<long double>(v.AsDouble());
  }
}

// Linear search; gives the first member with the key, or null. The pointer refers into `object`
// and is valid only as long as that is.
const rec::Any* MemberOf(const rec::Any& object, const std::string& key) {
  for (const auto& m : object.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Equality of JSON values: numbers by value (5 equals 5.0), objects by key.
bool SameJson(const rec::Any& a, const rec::Any& b) {
  if (IsNumber(a) && IsNumber(b)) {
    // Integers of the same kind are compared as integers; only mixed kinds and doubles go through
    // `long double`.
    if (a.kind() == b.kind() && a.kind() != rec::Any::Kind::Double) return a.AsInt() == b.AsInt();
    return NumberOf(a) == NumberOf(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case rec::Any::Kind::Null: return true;
    case rec::Any::Kind::Bool: return a.AsBool() == b.AsBool();
    case rec::Any::Kind::Time: return a.AsTime() == b.AsTime();
    case rec::Any::Kind::Array: {
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!SameJson(a.items()[i], b.items()[i])) return false;
      }
      return true;
    }
    case rec::Any::Kind::Object: {
      // With equal member counts, finding each member of `a` in `b` is enough, and the order of
      // the members does not matter: {"x":1,"y":2} equals {"y":2,"x":1}.
      if (a.members().size() != b.members().size()) return false;
      for (const auto& m : a.members()) {
        const rec::Any* other = MemberOf(b, m.key);
        if (!other || !SameJson(m.value, *other)) return false;
      }
      return true;
    }
    default: return a.AsString() == b.AsString();
  }
}

// The value without the members that the redaction rule calls secret, at any depth.
rec::Any WithoutSecrets(const rec::Any& value) {
  if (value.kind() == rec::Any::Kind::Object) {
    std::vector<rec::Any::Member> kept;
    for (const auto& m : value.members()) {
      if (!redact::SecretName(m.key)) kept.push_back({m.key, WithoutSecrets(m.value)});
    }
    return rec::Any::Object(std::move(kept));
  }
  if (value.kind() == rec::Any::Kind::Array) {
    std::vector<rec::Any> items;
    for (const auto& item : value.items()) items.push_back(WithoutSecrets(item));
    return rec::Any::Array(std::move(items));
  }
  return value;
}

// Gives the top-level members of a value that may be recorded; no value gives an empty map.
errors::Result<JsonMap> ToMap(const AuditValue& value) {
  JsonMap out;
  // Checked before `empty()`: a value whose encoding failed holds no JSON either, and would
  // otherwise pass for an absent one.
  if (value.err()) return errors::Wrap(value.err());
  if (value.empty()) return out;
  if (auto err = rec::FromJson(*value.json(), out)) return errors::Wrap(err);
  // These keys are dropped at the top level only; a nested member such as "language" stays. Secret
  // names are removed at every depth by the loop below.
  for (auto key : kNotAllowedFields) out.erase(std::string(key));
  for (auto it = out.begin(); it != out.end();) {
    if (redact::SecretName(it->first)) {
      it = out.erase(it);
    } else {
      it->second = WithoutSecrets(it->second);
      ++it;
    }
  }
  return out;
}

// Gives the record behind `resource` if it refers to an `R`. `matched` is set even when that
// reference holds null, so the caller can tell a known type without a record from an unknown type;
// it is never reset here.
template <class R>
const R* As(const models::Resourcer& resource, bool& matched) {
  const auto* ref = dynamic_cast<const models::ResourceRef<R>*>(&resource);
  if (!ref) return nullptr;
  matched = true;
  return ref->get();
}

// Fills the entry's subject; fails for a kind of record that cannot be one.
errors::error FillResource(const models::Resourcer& resource, models::AuditLog& entry) {
  // No subject is valid: the entry keeps the infos it came with.
  if (dynamic_cast<const noResource*>(&resource)) return nullptr;
  bool matched = false;
  if (const auto* d = As<models::Device>(resource, matched)) {
    entry.DeviceInfo = models::AuditLogDeviceInfo{d->ID, d->DeviceName, d->SerialNumber};
  }
  if (const auto* u = As<models::User>(resource, matched)) {
    entry.UserInfo = models::AuditLogUserInfo{u->ID, u->UserID, u->FirstName, u->LastName};
  }
  if (const auto* w = As<models::WiegandInSettings>(resource, matched)) {
    entry.WiegandInInfo = models::AuditLogWiegandInInfo{w->ID, w->Name};
  }
  // Settings have no info of their own in the entry; the call only marks the type as an accepted
  // one.
  As<models::SystemSetting>(resource, matched);
  if (matched) return nullptr;
  return errors::Wrap(errors::New(fmt::format("type: {{ {} }} is unsuported", resource.TypeName())));
}

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

// Shared by the list and the export, so the same query selects the same entries in both. `UserID`
// is looked for in the operator as well as in the subject, `UserGuid` only in the subject.
filter::Filter ListFilter(const api::models::ListAuditLogsRequestQuery& q) {
  return filter::NewFilters(filter::Where(std::span<const std::string_view>(models::AuditLogsSearchPossibleValues))
                                .MatchPattern(AuditSearchPattern(q.Search)),
                            filter::Where("operatorInfo.userId", "userInfo.userId").EqualNotEmpty(q.UserID),
                            filter::Where("deviceInfo.id").EqualNotEmpty(q.DeviceGuid),
                            filter::Where("userInfo.id").EqualNotEmpty(q.UserGuid),
                            filter::Where("auditAction").EqualNotEmpty(q.AuditAction),
                            filter::Where("result").EqualNotEmpty(q.Result),
                            filter::Where("createdAt").GraterThan(q.From), filter::Where("createdAt").LessThan(q.To));
}

option::FinderRef ListSort(const api::models::ListAuditLogsRequestQuery& q) {
  return option::Sort(q.Sort).Match(std::span<const std::string_view>(models::AuditLogsSortPossibleValues));
}

class auditLogsComponent final : public AuditLogsComponent {
 public:
  auditLogsComponent(std::shared_ptr<dal::mgo::AuditLogsRepository> repository, io_engine::EnginePtr engine,
                     logger::LoggerPtr logger)
      : repository_(std::move(repository)), engine_(std::move(engine)), logger_(std::move(logger)) {}

  // The file is written first because the entry records whether that succeeded. A failure to store
  // the entry is only logged; the caller gets the result of the export itself.
  errors::error Export(const context::Context& ctx, io_engine::Writer& writer,
                       const api::models::ExportAuditLogsQuery& query) override {
    auto err = WriteFile(ctx, writer, query);
    LogAuditFailure(logger_, Create(ctx, NoResource(), nullptr, nullptr, kExportAuditLogs, err ? kFailed : kSuccess));
    return err;
  }

  errors::Result<std::pair<models::AuditLogs, std::int64_t>> Get(
      const context::Context& ctx, const api::models::ListAuditLogsRequestQuery& q) override {
    // The one filter serves both the search and the count, so the count covers all pages and not
    // just the entries returned.
    auto f = ListFilter(q);
    auto o = option::NewFindOptions(ListSort(q), option::Page(q.Pagination.Page, q.Pagination.Size));
    auto found = repository_->Find(ctx, f, o);
    if (!found) return errors::Wrap(found.err());
    auto count = repository_->CountDocuments(ctx, f);
    if (!count) return errors::Wrap(count.err());
    return std::make_pair(std::move(*found), *count);
  }

  errors::error Create(const context::Context& ctx, const models::Resourcer& resource, const AuditValue& old_value,
                       const AuditValue& new_value, const models::AuditAction& action,
                       const models::Result& result) override {
    models::AuditLog entry;
    // The infos are present even when nothing fills them: an entry without a subject or operator
    // holds empty infos instead of absent ones.
    entry.DeviceInfo.emplace();
    entry.OperatorInfo.emplace();
    entry.UserInfo.emplace();
    entry.WiegandInInfo.emplace();
    if (const auto* user = context::ValueOf<models::User>(ctx, kActingUserKey); user && !user->ID.empty()) {
      entry.OperatorInfo = models::AuditLogOperatorInfo{user->ID, user->UserID, user->FirstName, user->LastName};
    }
    // An unsupported subject or a value that cannot be read as an object ends the call before
    // anything is stored.
    if (auto err = FillResource(resource, entry)) return err;
    auto details = PrepareAuditLogDetails(old_value, new_value);
    if (!details) return details.err();
    entry.AuditAction = action;
    entry.Result = result;
    entry.Details = std::move(*details);
    // Written also when the caller's own time is up: a call that timed out is audited "failed".
    auto id = repository_->InsertOne(context::Bookkeeping(ctx), entry);
    if (!id) return errors::Wrap(errors::New(fmt::format("could not create log: {}", errors::Text(id.err()))));
    return nullptr;
  }

 private:
  errors::error WriteFile(const context::Context& ctx, io_engine::Writer& writer,
                          const api::models::ExportAuditLogsQuery& q) {
    // No page option is passed here, unlike in `Get`, so the export is not cut to one page.
    auto found = repository_->Find(ctx, ListFilter(q.List), option::NewFindOptions(ListSort(q.List)));
    if (!found) return errors::Wrap(found.err());
    // No matching entry counts as success: nothing is written, not even the header, and the
    // extension is not looked up.
    if (found->empty()) return nullptr;
    auto codec = engine_->ReadWriter(q.ExtensionType);
    if (!codec) {
      // An unknown extension gets its own cause, so that callers can tell it from other engine
      // failures.
      if (errors::Is(codec.err(), io_engine::ErrUndefinedType()))
        return errors::Cause(errors::cause::UnsupportedFileType);
      return errors::Wrap(codec.err());
    }
    // All rows are collected before the first write, so an entry that cannot be converted fails
    // the export while the writer is still untouched. One entry may give several rows.
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : *found) {
      auto entry_rows = common::AuditLogsExportData(entry);
      if (!entry_rows) return errors::Wrap(entry_rows.err());
      for (auto& r : *entry_rows) rows.push_back(std::move(r));
    }
    if (auto err = (*codec)->Write(writer, common::AuditLogsExportHeader(), rows)) return errors::Wrap(err);
    return nullptr;
  }

  std::shared_ptr<dal::mgo::AuditLogsRepository> repository_;
  io_engine::EnginePtr engine_;
  logger::LoggerPtr logger_;
};

}  // namespace

// A single static instance, so the reference stays valid after the call.
const models::Resourcer& NoResource() {
  static const noResource none;
  return none;
}

// Removes from both maps what is equal, and keeps the rest. Old {a:1, b:2} and new {a:1, b:3, c:4}
// leave old {b:2} and new {b:3, c:4}: a key found only in the new value stays when some old field
// differs.
errors::Result<std::optional<models::AuditLogDetails>> PrepareAuditLogDetails(const AuditValue& old_value,
                                                                              const AuditValue& new_value) {
  auto old_map = ToMap(old_value);
  if (!old_map) return old_map.err();
  auto current = ToMap(new_value);
  if (!current) return current.err();
  for (auto it = old_map->begin(); it != old_map->end();) {
    auto other = current->find(it->first);
    // Stands in for a key missing from the new value, so an old null and an absent key count as
    // the same.
    const rec::Any null_value;
    if (SameJson(it->second, other == current->end() ? null_value : other->second)) {
      if (other != current->end()) current->erase(other);
      it = old_map->erase(it);
    } else {
      ++it;
    }
  }
  // Only the old side decides: with no old value, or only new keys added, there are no details. In
  // the details the new fields come first, then the old ones.
  if (old_map->empty()) return std::optional<models::AuditLogDetails>();
  return std::optional<models::AuditLogDetails>(models::AuditLogDetails{std::move(*current), std::move(*old_map)});
}

AuditLogsComponentPtr NewAuditLogsComponent(std::shared_ptr<dal::mgo::AuditLogsRepository> repository,
                                            io_engine::EnginePtr engine, logger::LoggerPtr logger) {
  return std::make_shared<auditLogsComponent>(std::move(repository), std::move(engine), std::move(logger));
}

std::string AuditSearchPattern(std::string_view text) {
  std::string pattern;
  std::size_t i = 0;
  // Each round skips spaces and takes one word. The casts to `unsigned char` are needed because
  // `isspace` is undefined for negative values, which bytes of non-ASCII text can be.
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Reached after trailing spaces. For "a b " the third round finds no word and the result stays
    // "a|b"; going on would add a '|' with an empty alternative, which matches every text.
    if (i == start) break;
    if (!pattern.empty()) pattern += '|';
    pattern += dal::queries::filter::QuoteMeta(text.substr(start, i - start));
  }
  return pattern;
}

// Does nothing for a null error or a null logger, so the result of `Create` can be passed in
// directly.
void LogAuditFailure(const logger::LoggerPtr& logger, const errors::error& err) {
  if (err && logger) logger->Errorf("could not write the audit entry: {}", errors::Text(err));
}

}  // namespace kova::component
