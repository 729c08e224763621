/*
 * Encodes each payload during the call and appends the outcome to a public list that a test can
 * compare with what it expects. Accepting, registering, serving and shutting down just report
 * success, and no thread or socket is involved.
 */
#pragma once
// A hub for tests that records what it is asked to send; Unicast to "broken" fails.
#include <string>
#include <vector>

#include "pkg/transport/websocket/websocket.h"

namespace kova::transport::websocket::testing {

class RecordingHub final : public Service {
 public:
  struct Sent {
    std::string to, type, payload;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  errors::error Accept(api::server::http::ResponseWriter&, api::server::http::Request&, const std::string&) override {
    return nullptr;
  }
  errors::error Broadcast(const EventType& type, const Payload& payload) override { return Record("*", type, payload); }
  errors::error RegisterHandlers(const std::vector<Options>&) override { return nullptr; }
  errors::error Serve(const context::Context&) override { return nullptr; }
  errors::error Shutdown() override { return nullptr; }
  errors::error Unicast(const std::string& id, const EventType& type, const Payload& payload) override {
    // This comes before encoding, so the send fails whatever its payload and leaves no record.
    if (id == "broken") return errors::New("hub is gone");
    return Record(id, type, payload);
  }
  std::vector<Sent> sent;

 private:
  // A payload that fails to encode leaves the list unchanged. An empty type name is recorded,
  // though the real hub refuses it.
  errors::error Record(const std::string& to, const EventType& type, const Payload& payload) {
    auto json = payload.Encode();
    if (!json) return json.err();
    sent.push_back({to, type.String(), *json});
    return nullptr;
  }
};

}  // namespace kova::transport::websocket::testing
