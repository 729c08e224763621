#pragma once
// The two halves of the XLSX codec.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

std::unique_ptr<RowWriter> NewXLSXRowWriter(Writer& writer);

// A row as stored: the cells that hold a text, by column index (0 for "A"), in increasing order.
using SheetRow = std::vector<std::pair<std::size_t, std::string>>;

// The rows of the first sheet that hold a text, in order. A workbook without sheets gives no rows.
// Its members may expand to `limit` bytes in all; beyond that it fails with ErrTooLarge.
errors::Result<std::vector<SheetRow>> ReadFirstSheet(const std::string& bytes, std::size_t limit);

// The row's texts from column "A" to its last cell; the columns between its cells are empty.
std::vector<std::string> Cells(SheetRow row);

}  // namespace kova::io_engine::detail
