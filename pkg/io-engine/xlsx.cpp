// The XLSX codec: a workbook held whole (in place when the reader holds it), its sheet read and
// its rows paired one at a time, and written as it goes. Both the file and what its members expand
// to are bounded by the size limit.
#include "pkg/io-engine/xlsx.h"

namespace kova::io_engine {
namespace {

class xlsxReadWriter final : public ReadWriter {
 public:
  explicit xlsxReadWriter(std::int64_t max_size_mb)
      : limit_(static_cast<std::size_t>(std::max<std::int64_t>(max_size_mb, 0)) << 20) {}

  ReadResult Read(Reader* reader, Record& out) override {
    if (!started_) {
      started_ = true;
      setup_ = Load(reader);
    }
    if (setup_) return {count_, setup_};
    auto row = sheet_->Next();
    if (!row) return {count_, row.err()};
    if (!*row) return {count_, ErrEOF()};
    ++count_;
    return {count_, PairRow(std::move(**row), out)};
  }

  std::unique_ptr<RowWriter> Stream(Writer& writer) override { return detail::NewXLSXRowWriter(writer); }

 private:
  errors::error Load(Reader* reader) {
    if (!reader) return ErrEOF();
    std::string_view bytes;
    if (auto held = reader->Held()) {
      if (held->size() > limit_) return ErrTooLarge();
      bytes = *held;
    } else {
      char block[64 * 1024];
      while (true) {
        auto n = reader->Read(block, sizeof block);
        if (!n) return n.err();
        if (*n == 0) break;
        if (*n > limit_ - own_.size()) return ErrTooLarge();
        own_.append(block, *n);
      }
      bytes = own_;
    }
    auto sheet = detail::OpenFirstSheet(bytes, limit_);
    if (!sheet) return sheet.err();
    sheet_ = std::move(*sheet);
    auto first = sheet_->Next();
    if (!first) return first.err();
    if (!*first) return ErrEOF();
    for (const auto& [col, name] : **first) named_.push_back(col);
    header_ = detail::Cells(std::move(**first));
    return nullptr;
  }

  // The row's cells paired with the header's names in column order up to its last cell: every
  // named column (an empty text where the row holds nothing) and every cell under a column without
  // a name. What neither names nor holds is left out, so a row costs what the header and the row
  // hold, wherever their cells stand.
  errors::error PairRow(detail::SheetRow row, Record& out) const {
    out.clear();
    if (row.empty()) return nullptr;
    const std::size_t last = row.back().first;
    if (last >= header_.size()) return ErrIncompatibleSchema();
    auto cell = row.begin();
    auto name = named_.begin();
    while (cell != row.end() || (name != named_.end() && *name <= last)) {
      const bool named = name != named_.end() && *name <= last && (cell == row.end() || *name <= cell->first);
      if (named && cell != row.end() && *name == cell->first) {
        out.emplace_back(header_[*name], rec::Any(std::move(cell->second)));
        ++name;
        ++cell;
      } else if (named) {
        out.emplace_back(header_[*name], rec::Any(std::string()));
        ++name;
      } else {
        out.emplace_back(std::string(), rec::Any(std::move(cell->second)));
        ++cell;
      }
    }
    return nullptr;
  }

  std::size_t limit_;
  bool started_ = false;
  errors::error setup_;
  std::vector<std::string> header_;
  std::vector<std::size_t> named_;  // the header's columns that hold a name, in order
  std::string own_;                 // the workbook, when the reader does not hold it
  std::unique_ptr<detail::SheetReader> sheet_;
  std::int64_t count_ = 0;
};

}  // namespace

ReadWriterPtr NewXLSX(std::int64_t max_size_mb) { return std::make_unique<xlsxReadWriter>(max_size_mb); }

}  // namespace kova::io_engine
