/*
 * Contexts are handles onto a shared State that holds the reason, the deadline and a stop source,
 * while values hang in a separate immutable list. Deriving a context links the child to its
 * parent's stop token and, if there is a deadline, registers it with one timer thread for the
 * whole process. An end goes through State::Cancel, which records the first reason, wakes waiters
 * and then requests stop, and that in turn runs child links and user callbacks on the same thread.
 * Queries also compare the clock with the deadline, so they don't depend on the timer having run.
 */
#include "pkg/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kova::context {
namespace detail {

struct State;

// Ends contexts whose deadlines pass, so that waiters and cancel callbacks wake on time.
class Timer {
 public:
  using Entries = std::multimap<Clock::time_point, std::pair<State*, std::weak_ptr<State>>>;

  static Timer& Get() {
    static Timer* timer = new Timer;  // lives for the whole process, like its thread
    return *timer;
  }
  void Add(const std::shared_ptr<State>& state, Clock::time_point at);
  void Remove(State* state);

 private:
  Timer() : thread_([this] { Run(); }) {}
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  // Declared last because Run starts during construction and needs the mutex, the condition
  // variable and the map to exist already.
  std::thread thread_;
};

struct State {
  ~State() {
    // The timer's entry holds a raw pointer to this object. Remove waits for the timer's lock, so
    // Run can't be using that pointer once destruction goes on.
    if (deadline) Timer::Get().Remove(this);
  }

  Reason Current() {
    std::lock_guard lock(mu);
    return reason;
  }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }

  // Ends the context; one past its deadline always ends as expired.
  void Cancel(Reason r) {
    if (Expired()) r = Reason::DeadlineExceeded;
    {
      std::lock_guard lock(mu);
      // The first reason stays: a cancel at 10 ms is not overwritten when the deadline at 30 ms
      // comes round.
      if (reason != Reason::None) return;
      reason = r;
    }
    cv.notify_all();
    // Comes after the reason is stored and outside the lock, because callbacks run inside this
    // call: a child's link reads this state's reason through Current, which would deadlock on a
    // held mutex.
    source.request_stop();
  }

  // The reason, counting a passed deadline before the timer has ended the context. Runs no
  // callbacks, so it may be called under any lock.
  Reason Check() {
    Reason r = Current();
    if (r == Reason::None && Expired()) r = Reason::DeadlineExceeded;
    return r;
  }

  std::mutex mu;
  std::condition_variable cv;
  Reason reason = Reason::None;
  bool never = false;
  std::optional<Clock::time_point> deadline;
  std::optional<Timer::Entries::iterator> timer;  // guarded by the timer's lock
  std::stop_source source;
  // Declared last so that it is unregistered from the parent before anything else goes.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

void Timer::Add(const std::shared_ptr<State>& state, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = entries_.emplace(at, std::make_pair(state.get(), std::weak_ptr<State>(state)));
  state->timer = it;
  // The thread needs waking just when the new entry is the earliest; otherwise it already sleeps
  // until a sooner time.
  if (it == entries_.begin()) cv_.notify_all();
}

void Timer::Remove(State* state) {
  std::lock_guard lock(mu_);
  if (state->timer) entries_.erase(*state->timer);
  state->timer.reset();
}

void Timer::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin()->first;
    if (Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    std::vector<std::weak_ptr<State>> due;
    while (!entries_.empty() && entries_.begin()->first <= Clock::now()) {
      auto& [state, weak] = entries_.begin()->second;
      // Clearing the iterator before the erase keeps a later Remove from erasing the same entry
      // twice. The raw pointer is still valid here, since a dying State blocks in Remove on the
      // lock held by this loop.
      state->timer.reset();
      due.push_back(std::move(weak));
      entries_.erase(entries_.begin());
    }
    // Cancel runs arbitrary callbacks, and dropping the last reference below runs ~State, which
    // locks this mutex again through Remove.
    lock.unlock();
    for (auto& weak : due) {
      if (auto state = weak.lock()) state->Cancel(Reason::DeadlineExceeded);
    }
    due.clear();
    lock.lock();
  }
}

struct ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

struct Access {
  static std::pair<Context, CancelFunc> Derive(const Context& parent_ctx, std::optional<Clock::time_point> deadline) {
    const auto& parent = parent_ctx.state_;
    auto state = std::make_shared<State>();
    // The earlier deadline wins: a child asking for 1 h under a parent with 20 ms left gets the
    // parent's time point.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
    // The maximum time point stands for no deadline. The field must be set before the link below,
    // which may call Cancel at once, and it isn't written afterwards, so readers take no lock.
    if (deadline != Clock::time_point::max()) state->deadline = deadline;
    if (!parent->never) {
      // On a parent that has already stopped, the callback runs inside emplace and the child
      // starts out ended. The raw child pointer holds because destroying the link waits for a
      // callback running on another thread.
      state->parent_link.emplace(parent->source.get_token(),
                                 [child = state.get(), p = parent.get()] { child->Cancel(p->Current()); });
    }
    if (state->Expired()) {
      state->Cancel(Reason::DeadlineExceeded);
    } else if (state->deadline) {
      Timer::Get().Add(state, *state->deadline);
    }
    CancelFunc cancel = [state] { state->Cancel(Reason::Canceled); };
    Context child(std::move(state));
    child.values_ = parent_ctx.values_;
    return {std::move(child), std::move(cancel)};
  }
};

}  // namespace detail

namespace {
const std::shared_ptr<detail::State>& BackgroundState() {
  static const auto state = [] {
    auto s = std::make_shared<detail::State>();
    s->never = true;
    return s;
  }();
  return state;
}
}  // namespace

Context::Context() : state_(BackgroundState()) {}

Context Background() { return Context(); }

bool Context::Done() const { return state_->Check() != Reason::None; }

Reason Context::Err() const { return state_->Check(); }

errors::error Context::Error() const {
  switch (Err()) {
    case Reason::None: return nullptr;
    case Reason::Canceled: return errors::New(kCanceledText);
    case Reason::DeadlineExceeded: return errors::New(kDeadlineExceededText);
  }
  return nullptr;
}

bool Context::Wait(Clock::duration timeout) const {
  auto now = Clock::now();
  // Compares before adding so that a huge timeout becomes the maximum time point instead of
  // overflowing now + timeout.
  auto until = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  if (state_->deadline) until = std::min(until, *state_->deadline);
  if (until == Clock::time_point::max()) {
    Wait();
    return true;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [this] { return state_->reason != Reason::None; });
  }
  // Asks again rather than using the wait's result, as the deadline may have passed before the
  // timer stored a reason.
  return Done();
}

void Context::Wait() const {
  // Done locks the state's mutex itself, so it is called before the lock is taken. After a wait
  // that ran to the deadline, the next check sees the expiry and ends the loop.
  while (!Done()) {
    std::unique_lock lock(state_->mu);
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline, [this] { return state_->reason != Reason::None; });
    } else {
      state_->cv.wait(lock, [this] { return state_->reason != Reason::None; });
    }
  }
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  // Rounding up keeps a running context from reporting zero: 0.4 ms left gives 1 ms.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*state_->deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

OnCancelHandle Context::OnCancel(std::function<void()> fn) const {
  return OnCancelHandle(
      std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn)));
}

const std::any* Context::Value(std::string_view key) const {
  for (const auto* node = values_.get(); node; node = node->next.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  // The copy shares the parent's State, so no link or timer entry is needed and both end together.
  Context child = parent;
  child.values_ =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{std::move(key), std::move(value), parent.values_});
  return child;
}

Context Bookkeeping(const Context& parent, Clock::duration timeout) {
  Context fresh = WithTimeout(Background(), timeout).first;
  fresh.values_ = parent.values_;
  return fresh;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::Access::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return detail::Access::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  auto now = Clock::now();
  return WithDeadline(parent, timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout);
}

}  // namespace kova::context
