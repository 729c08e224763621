#pragma once
// File downloads: the file is built on disk first, so that a failure half-way answers the error
// alone, never part of a file.
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/io-engine/engine.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// Builds the file with `build`, then sends it as an attachment named `name`; a build failure
// answers 500 with that error. Returns no producer once the file is sent.
responses::ProducerPtr SendFile(server::http::ResponseWriter& w, const std::string& content_type,
                                const std::string& name, const std::function<errors::error(io_engine::Writer&)>& build,
                                const logger::LoggerPtr& logger);

// Whole seconds since 1970-01-01 UTC, the stamp of download names.
std::int64_t NowSeconds();

}  // namespace kova::api::handlers::http
