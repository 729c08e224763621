#pragma once
// One HTTP/1.1 connection: reads request heads (and bodies that are not streamed) on its loop
// under deadlines, runs the handler on the pool, writes the answer; a websocket route takes the
// connection over. Listener units only.
#include <memory>

#include "pkg/api/server/erased_stream.h"
#include "pkg/api/server/loop_bridge.h"

namespace kova::api::server {

// Serves an accepted connection, starting with the TLS handshake of a secure stream.
void StartSession(ErasedStream stream, const std::shared_ptr<Shared>& shared);

}  // namespace kova::api::server
