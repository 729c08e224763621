#pragma once
// HTTP on one connection of the simulator's listeners. Its listener units only.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tools/terminal-sim/device.h"
#include "tools/terminal-sim/stream.h"

namespace kova::tools::terminalsim {

// Takes a request's head: a sink to stream its body to, none (null) to read it whole, or no
// answer at all to drop the connection.
using Opener = std::function<asio::awaitable<std::optional<std::unique_ptr<BodySink>>>(Request head)>;
// Answers a request read whole; no answer drops the connection.
using Answerer = std::function<asio::awaitable<std::optional<Response>>(Request request)>;

// Serves requests on `stream` until the peer closes. `open` and `answer` may wait.
asio::awaitable<void> ServeHTTP(Stream& stream, Opener open, Answerer answer);

}  // namespace kova::tools::terminalsim
