// The user import: a CSV, XLSX or JSON file held whole and read a row at a time, every row checked
// and kept in its JSON form, then all users written at once and pushed by worker-pool jobs.
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <type_traits>

#include "pkg/component/audit_logs.h"
#include "pkg/component/users_impl.h"
#include "pkg/shared/guid/guid.h"
#include "pkg/shared/text/text.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;
namespace rec = shared::record;

constexpr std::size_t kSniffSize = 3072;

using shared::text::Lower;

// The JSON keys of the import row's own fields, in lower case.
const std::set<std::string>& RowKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    models::ImportUser row;
    rec::Visit(row, [&](const rec::FieldInfo& f, auto&) { out.insert(Lower(f.json_key)); });
    return out;
  }();
  return keys;
}

// One file record as an import row: columns matched to fields by name, letter case ignored; the
// other columns are card columns.
errors::error DecodeRow(io_engine::Record& record, models::ImportUser& row) {
  std::map<std::string, rec::Any> known;
  for (auto& [name, value] : record) {
    if (RowKeys().count(Lower(name))) {
      known[name] = std::move(value);
    } else {
      row.Cards.columns[name] = std::move(value);
    }
  }
  auto json = rec::ToJson(known);
  if (!json) return json.err();
  return rec::FromJson(*json, row);
}

// The row as its rules see it: an empty cell passes every rule, as an absent one does.
models::ImportUser WithoutEmptyCells(models::ImportUser row) {
  rec::Visit(row, [](const rec::FieldInfo&, auto& value) {
    if constexpr (rec::IsOptional<std::remove_cvref_t<decltype(value)>>) {
      if (value && value->empty()) value.reset();
    }
  });
  return row;
}

const std::vector<std::string>& ImportTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const auto* list :
         {&io_engine::ContentTypeJSON(), &io_engine::ContentTypesCSV(), &io_engine::ContentTypeXLSX()}) {
      out.insert(out.end(), list->begin(), list->end());
    }
    return out;
  }();
  return types;
}

// A new user or a changed one takes "active" from its templates and cards: an active user is
// "active" unless it was given another status, an inactive one "pending".
void SettleStatus(models::User& user) {
  if (user.IsActive()) {
    user.Active = true;
    if (user.Status.empty() || user.Status == models::kUserStatusPending) {
      user.Status = std::string(models::kUserStatusActive);
    }
  } else {
    user.Active = false;
    user.Status = std::string(models::kUserStatusPending);
  }
}

// The stored user with the row laid over it; none when nothing changes.
errors::Result<std::optional<models::User>> Updated(const std::string& row, const models::User& old, rec::Time now) {
  models::User next = old.Copy();
  next.Cards.clear();
  if (auto err = rec::FromJson(row, next)) return errors::error(errors::Wrap(err));
  if (next.Equal(old)) return std::optional<models::User>();
  // An empty status is settled as for a new user before it is weighed against the stored one.
  if (next.Status.empty()) SettleStatus(next);
  if (!old.IsStatusApplicable(next)) return errors::error(errors::Cause(Code::StatusNotApplicable));
  SettleStatus(next);
  if (!next.Active) {
    next.RecogMode = old.RecogMode;
  } else if (next.RecogMode.empty()) {
    next.RecogMode = std::string(kDefaultRecogMode);
  }
  next.NormalizeImages();
  next.UpdatedAt = now;
  return std::optional<models::User>(std::move(next));
}

// A new user from the row, under its guid.
errors::Result<models::User> Created(const std::string& row, const std::string& guid, rec::Time now) {
  models::User user;
  if (auto err = rec::FromJson(row, user)) return errors::error(errors::Wrap(err));
  user.ID = guid;
  user.CreatedAt = user.UpdatedAt = now;
  user.IsPasswordChangeRequired = false;
  user.CreatedVia = std::string(models::kCreatedViaKVA);
  SettleStatus(user);
  if (user.Active && user.RecogMode.empty()) user.RecogMode = std::string(kDefaultRecogMode);
  user.NormalizeImages();
  return user;
}

}  // namespace

errors::error usersComponent::Import(const context::Context& ctx, io_engine::Reader& reader, std::int64_t limit) {
  auto err = importUsers(ctx, reader, limit);
  if (err) audit(ctx, NoResource(), nullptr, nullptr, kImportUsers, err);
  return err;
}

errors::Result<std::deque<usersComponent::ImportRow>> usersComponent::readRows(const context::Context& ctx,
                                                                               io_engine::Reader& reader,
                                                                               std::int64_t limit) {
  auto first = engine_->ReadAt(reader, kSniffSize);
  if (!first) return errors::error(errors::Wrap(first.err()));
  auto kind = engine_->DetectMIME(*first, ImportTypes());
  if (!kind || !kind->allowed) return errors::error(errors::Cause(Code::UnsupportedFileType));
  auto full = engine_->ReadFull(std::move(*first), reader, limit);
  if (!full) {
    if (errors::Is(full.err(), io_engine::ErrTooLarge())) return errors::error(errors::Cause(Code::SizeLimit));
    return errors::error(errors::Wrap(full.err()));
  }
  auto codec = engine_->ReadWriter(kind->extension);
  if (!codec) return errors::error(errors::Cause(Code::UnsupportedFileType));

  std::deque<ImportRow> rows;
  io_engine::Record record;
  while (true) {
    auto read = (*codec)->Read(full->second.get(), record);
    if (errors::Is(read.err, io_engine::ErrEOF())) return rows;
    if (errors::Is(read.err, io_engine::ErrTooLarge())) return errors::error(errors::Cause(Code::SizeLimit));
    if (read.err) return errors::error(errors::Wrap(read.err));
    // More rows than a site takes: refused before they are held.
    if (static_cast<std::int64_t>(rows.size()) >= importMaxRows_) return errors::error(errors::Cause(Code::SizeLimit));
    models::ImportUser row;
    if (auto err = DecodeRow(record, row)) return errors::error(errors::Wrap(err));
    if (validator_->Struct(ctx, WithoutEmptyCells(row))) return errors::error(errors::Cause(Code::ValidationError));
    if (row.UserID) *row.UserID = WithoutBlanks(*row.UserID);
    ImportRow held{std::move(row.GUID), {}};
    row.GUID.clear();  // held apart, so the JSON form leaves it out
    auto json = row.ToJson();
    if (!json) return errors::error(errors::Wrap(json.err()));
    held.json = std::move(*json);
    held.json.shrink_to_fit();
    rows.push_back(std::move(held));
  }
}

errors::error usersComponent::importUsers(const context::Context& ctx, io_engine::Reader& reader, std::int64_t limit) {
  auto rows = readRows(ctx, reader, limit);
  if (!rows) return rows.err();
  if (rows->empty()) return errors::Append(nullptr, errors::Cause(Code::AllUserImportFails));

  // A user named twice is refused even when one of its rows would change nothing.
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  std::set<std::string_view> seen;
  for (const auto& r : *rows) {
    if (r.guid.empty()) continue;
    if (!seen.insert(r.guid).second) return errors::Cause(Code::DuplicateGUID);
    ids.push_back(r.guid);
  }
  seen.clear();
  auto found = GetByIDs(ctx, ids);
  if (!found) return found.err();
  ids.clear();
  ids.shrink_to_fit();
  std::map<std::string_view, const models::User*> stored;
  for (const auto& u : *found) stored[u.ID] = &u;

  const auto now = std::chrono::system_clock::now();
  models::Users written;
  std::vector<Push> pushes;
  for (auto& row : *rows) {
    const std::string json = std::move(row.json);  // freed with this turn, as the users to write grow
    auto it = stored.find(row.guid);
    if (it == stored.end()) {
      auto user = Created(json, row.guid.empty() ? shared::guid::New() : row.guid, now);
      if (!user) return user.err();
      written.push_back(std::move(*user));
      pushes.push_back(Push::Create);
      continue;
    }
    auto user = Updated(json, *it->second, now);
    if (!user) return user.err();
    if (!*user) continue;
    written.push_back(std::move(**user));
    pushes.push_back(Push::Update);
  }
  rows->clear();
  if (written.empty()) return nullptr;
  if (auto err = validator_->Struct(ctx, written)) return err;
  if (auto err = usersRepo_->BulkUpdate(ctx, written, true)) return errors::Wrap(err);
  for (std::size_t i = 0; i < written.size(); ++i) scheduleSend(std::move(written[i]), kImportUsers, pushes[i]);
  return nullptr;
}

}  // namespace kova::component::users
