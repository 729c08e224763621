#pragma once
// Recognising an upload by its first bytes.
#include <cstddef>
#include <string_view>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

inline constexpr std::size_t kSniffLimit = 3072;

// The content type and extension of a sample of at most kSniffLimit bytes: JSON (also a full
// sample cut inside a document), CSV, other UTF-8 text, a workbook, another ZIP archive, else
// "application/octet-stream" with no extension.
Detected Detect(std::string_view sample);

}  // namespace kova::io_engine::detail
