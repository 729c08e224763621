// The user export: one row per user, its cards spread over numbered card columns.
#include "pkg/component/common/users_export.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/users_impl.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;

// Splits at commas and keeps empty pieces: "a,,b" gives "a", "" and "b". An empty text gives one
// empty id, so the result always has at least one element.
std::vector<std::string> SplitIDs(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t from = 0;
  while (true) {
    auto comma = text.find(',', from);
    ids.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return ids;
    from = comma + 1;
  }
}

}  // namespace

// Audits the export whether it succeeded or failed, and returns the export's own error.
errors::error usersComponent::Export(const context::Context& ctx, io_engine::Writer& writer,
                                     const std::string& extension, const std::string& ids) {
  auto err = writeExport(ctx, writer, extension, ids);
  audit(ctx, NoResource(), nullptr, nullptr, kExportUsers, err);
  return err;
}

errors::error usersComponent::writeExport(const context::Context& ctx, io_engine::Writer& writer,
                                          const std::string& extension, const std::string& ids) {
  // An id that matches no user produces no row and no error.
  auto users = GetByIDs(ctx, SplitIDs(ids));
  if (!users) return users.err();
  auto codec = engine_->ReadWriter(extension);
  if (!codec) {
    // An unknown extension gets its own code, so callers can tell it from other engine failures.
    if (errors::Is(codec.err(), io_engine::ErrUndefinedType())) return errors::Cause(Code::UnsupportedFileType);
    return errors::Wrap(codec.err());
  }
  // The largest card count of any user, known only after the loop, sets the width of the header:
  // users with one and three cards give 3. The writer is therefore untouched until all rows are
  // built.
  std::size_t cards = 0;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(users->size());
  for (const auto& u : *users) {
    auto [count, row] = common::UserExportData(u, extension);
    cards = std::max(cards, count);
    rows.push_back(std::move(row));
  }
  const auto header = common::UpdateHeader(common::UserExportHeader(extension), cards);
  if (auto err = (*codec)->Write(writer, header, rows)) return errors::Wrap(err);
  return nullptr;
}

}  // namespace kova::component::users
