#pragma once
// Sends the calls terminals make by themselves, each once its delay has passed, one at a time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tools/terminal-sim/sender.h"

namespace kova::tools::terminalsim {

class Poster {
 public:
  using Done = std::function<void(const errors::Result<Reply>& reply)>;

  explicit Poster(SenderPtr sender);
  // Calls still waiting are dropped; a call being sent is finished first.
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // `done` gets the server's answer, on the poster's thread.
  void Post(Outbound call, std::chrono::milliseconds delay, Done done);

 private:
  struct Item {
    Outbound call;
    Done done;
  };
  void Run();

  SenderPtr sender_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Item> due_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace kova::tools::terminalsim
