#pragma once
// The two halves of the XLSX codec.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

std::unique_ptr<RowWriter> NewXLSXRowWriter(Writer& writer);

// A row as stored: the cells that hold a text, by column index (0 for "A"), in increasing order.
using SheetRow = std::vector<std::pair<std::size_t, std::string>>;

// The rows of the first sheet that hold a text, in order, read as they are asked for: the sheet is
// inflated and parsed a block at a time, so only its shared strings and a block's rows are held.
class SheetReader {
 public:
  virtual ~SheetReader() = default;
  // The next row; none at the end of the sheet.
  virtual errors::Result<std::optional<SheetRow>> Next() = 0;
};

// Opens the first sheet of the workbook in `bytes`, which must outlive the reader; a workbook
// without sheets gives no rows. Its members may expand to `limit` bytes in all; beyond that it
// fails with ErrTooLarge.
errors::Result<std::unique_ptr<SheetReader>> OpenFirstSheet(std::string_view bytes, std::size_t limit);

// The row's texts from column "A" to its last cell; the columns between its cells are empty.
std::vector<std::string> Cells(SheetRow row);

}  // namespace kova::io_engine::detail
