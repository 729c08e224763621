#pragma once
// The two halves of the XLSX codec.
#include <memory>
#include <string>
#include <vector>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

std::unique_ptr<RowWriter> NewXLSXRowWriter(Writer& writer);

// The cell texts of the first sheet's rows, as stored; rows missing in between are empty and
// trailing empty cells are dropped. A workbook without sheets gives no rows. Its members may
// expand to `limit` bytes in all; beyond that it fails with ErrTooLarge.
errors::Result<std::vector<std::vector<std::string>>> ReadFirstSheet(const std::string& bytes, std::size_t limit);

}  // namespace kova::io_engine::detail
