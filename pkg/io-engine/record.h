#pragma once
// Pairing a record's cells with the header's names.
#include <string>
#include <vector>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

// Fills `out` with the cells paired with the header's names in order; a record longer than the
// header fails with ErrIncompatibleSchema.
errors::error Pair(const std::vector<std::string>& header, std::vector<std::string>& cells, Record& out);

}  // namespace kova::io_engine::detail
