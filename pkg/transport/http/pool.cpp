/*
 * Keeps libcurl handle pairs for reuse, so a later request to the same key can find its connection
 * still open. Take lends a pair through a Lease, whose destructor resets it and gives it back, and
 * a background thread closes pairs that stay idle too long. mu_ guards the idle lists, while
 * share_locks_ serve libcurl's own locking of the shared TLS sessions. Leases must be gone before
 * their pool is, since they return to it.
 */
#include "pkg/transport/http/pool.h"

#include <algorithm>

namespace kova::transport::http {

Pool::Lease::~Lease() {
  // A lease for which libcurl gave no handles has nothing to return.
  if (!handles_.easy) return;
  // Drops every option, so nothing points into the finished request; connections and TLS
  // sessions stay. Cookies the answer may have set go too.
  curl_easy_setopt(handles_.easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_reset(handles_.easy);
  pool_->Return(key_, handles_);
}

Pool::Pool(Clock::duration idle_limit, std::size_t idle_per_key)
    : idle_limit_(idle_limit), idle_per_key_(idle_per_key), share_(curl_share_init()) {
  if (share_) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  reaper_ = std::jthread([this](const std::stop_token& stop) { Reap(stop); });
}

Pool::~Pool() {
  reaper_.request_stop();
  // Once the thread has ended, idle_ can be walked without the lock.
  reaper_.join();
  for (auto& [key, list] : idle_) {
    for (auto& idle : list) Close(idle.handles);
  }
  // libcurl refuses to free a share that easy handles still use, so the handles are closed first.
  if (share_) curl_share_cleanup(share_);
}

Pool::Lease Pool::Take(const std::string& key) {
  Handles handles;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      // Lists run from oldest to newest, so the pair used last is taken; its connection is the
      // likeliest to be still open.
      handles = it->second.back().handles;
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
    }
  }
  if (!handles.easy) {
    handles = {curl_easy_init(), curl_multi_init()};
    if (!handles.easy || !handles.multi) {
      // One of the two may have been created, so Close tests each; the lease then holds two nulls.
      Close(handles);
      handles = {};
    }
  }
  if (handles.easy && share_) curl_easy_setopt(handles.easy, CURLOPT_SHARE, share_);
  return Lease(this, key, handles);
}

void Pool::Return(const std::string& key, Handles handles) {
  Handles surplus;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    // With a limit of 8, a ninth pair pushes out the oldest and the list stays at 8.
    if (list.size() >= idle_per_key_) {
      surplus = list.front().handles;
      list.erase(list.begin());
    }
    list.push_back({handles, Clock::now()});
  }
  // Closing may take time on the network, so it happens after mu_ is released.
  Close(surplus);
}

std::vector<Pool::Handles> Pool::Expired(Clock::time_point now) {
  std::vector<Handles> out;
  std::lock_guard lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // The stable form keeps the remaining pairs in oldest-to-newest order, which Take and Return
    // rely on.
    auto fresh = std::stable_partition(list.begin(), list.end(),
                                       [&](const Idle& idle) { return now - idle.since < idle_limit_; });
    for (auto old = fresh; old != list.end(); ++old) out.push_back(old->handles);
    list.erase(fresh, list.end());
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  return out;
}

// The multi handle holds the connections; the easy handle is never attached to it at rest.
void Pool::Close(Handles handles) {
  if (handles.multi) curl_multi_cleanup(handles.multi);
  if (handles.easy) curl_easy_cleanup(handles.easy);
}

void Pool::Reap(const std::stop_token& stop) {
  // A limit of 120 s gives a round every 15 s, so an idle pair may outlive the limit by about that
  // long.
  const auto period = std::max<Clock::duration>(std::chrono::milliseconds(50), idle_limit_ / 8);
  std::mutex sleep;
  std::unique_lock lock(sleep);
  // The predicate is always false, so the wait ends by timeout or stop request, and the loop is
  // left through the check below. The local mutex is there because the wait needs a lock.
  while (!wake_.wait_for(lock, stop, period, [] { return false; })) {
    if (stop.stop_requested()) return;
    for (const Handles& handles : Expired(Clock::now())) Close(handles);
  }
}

void Pool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // There is one mutex per kind of shared data, picked by libcurl's own index.
  static_cast<Pool*>(self)->share_locks_[data].lock();
}

void Pool::Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->share_locks_[data].unlock(); }

Pool& SharedPool() {
  // Initialisation of a local static runs once even with several threads, and it puts
  // curl_global_init before the pool's first libcurl call.
  static Pool& pool = []() -> Pool& {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    static Pool p(std::chrono::seconds(120), 8);
    return p;
  }();
  return pool;
}

}  // namespace kova::transport::http
