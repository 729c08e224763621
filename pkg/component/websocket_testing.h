#pragma once
// For tests: a websocket component that keeps every event it is asked to send.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/component/websocket.h"

namespace kova::component::testing {

struct Pushed {
  std::string event;
  std::string payload;  // the JSON, or an error payload's text
  std::vector<std::string> sockets;
};

class PushRecorder final : public WebsocketComponent {
 public:
  errors::error Send(const WebsocketAction& type, const transport::websocket::Payload& payload,
                     const std::vector<std::string>& sockets) override {
    if (fail) return errors::New("hub is gone");
    auto text = payload.Encode();
    std::lock_guard lock(mu_);
    pushed_.push_back({type.String(), text ? *text : errors::Text(payload.Error()), sockets});
    return nullptr;
  }
  errors::error Serve(api::server::http::ResponseWriter&, api::server::http::Request&, const std::string&) override {
    return nullptr;
  }
  std::vector<Pushed> Events() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  std::vector<Pushed> Events(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_) {
      if (p.event == event) out.push_back(p);
    }
    return out;
  }

  bool fail = false;  // every send fails

 private:
  std::mutex mu_;
  std::vector<Pushed> pushed_;
};

}  // namespace kova::component::testing
