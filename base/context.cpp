#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/waiter.h"

namespace corvane::base {

// Never destroyed: a thread still cancelling a context while the process exits (one a
// loaded library keeps, say) would otherwise copy an error freed by the exit handlers.
const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

// One AfterDone registration. Its mutex is held while the function runs, so removing it
// waits for a run in progress: after the remover returns, the function is not running and
// never will. Recursive, so the function may remove itself.
struct Callback {
  std::recursive_mutex mu;
  bool removed = false;
  std::function<void()> fn;
};

struct Context::State {
  std::mutex mu;
  bool root = false;
  bool done = false;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  // The context this one was made from, root included, for value lookups.
  std::shared_ptr<State> origin;
  const void* value_key = nullptr;
  std::shared_ptr<const void> value;
  std::vector<std::weak_ptr<State>> children;
  WaitList waiters;
  std::vector<std::shared_ptr<Callback>> callbacks;
  int efd = -1;
  Clock* timer_clock = nullptr;
  uint64_t timer_id = 0;

  ~State() {
    if (efd >= 0) ::close(efd);
  }
};

namespace {

using State = Context::State;

void SignalFd(int fd) {
  uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter is still readable.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void CancelState(const std::shared_ptr<State>& s, const Error& err) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Callback>> callbacks;
  Clock* timer_clock = nullptr;
  uint64_t timer_id = 0;
  std::shared_ptr<State> parent;
  {
    std::lock_guard lock(s->mu);
    if (s->done || s->root) return;
    s->done = true;
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    s->waiters.WakeAll();
    if (s->efd >= 0) SignalFd(s->efd);
    timer_clock = s->timer_clock;
    timer_id = s->timer_id;
    s->timer_clock = nullptr;
    parent = s->parent;
  }
  if (timer_clock) timer_clock->Unschedule(timer_id);
  for (auto& weak : children) {
    if (auto c = weak.lock()) CancelState(c, err);
  }
  for (auto& cb : callbacks) {
    std::lock_guard l(cb->mu);
    if (!cb->removed) {
      cb->removed = true;
      cb->fn();
    }
  }
  if (parent) {
    std::lock_guard lock(parent->mu);
    auto& v = parent->children;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::weak_ptr<State>& w) {
                             auto p = w.lock();
                             return !p || p == s;
                           }),
            v.end());
  }
}

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent) {
  auto child = std::make_shared<State>();
  child->origin = parent;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    if (!parent->root) {
      child->parent = parent;
      if (parent->done) {
        parent_err = parent->err;
      } else {
        auto& v = parent->children;
        // Drop entries of children that are gone, so a long-lived parent does not grow.
        if (v.size() >= 16 && v.size() == v.capacity()) {
          v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
        }
        v.push_back(child);
      }
    }
  }
  if (parent_err) CancelState(child, *parent_err);
  return child;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// Out of descriptors, Fd() gives -1: the caller refuses what it was about to wait for (or,
// where nothing can be refused, looks at Done() now and then); a later call tries again.
int Context::Fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->efd < 0) {
    state_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->efd < 0) return -1;
    if (state_->done) SignalFd(state_->efd);
  }
  return state_->efd;
}

bool Context::Subscribe(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return true;
  if (!state_->root) state_->waiters.Add(w);
  return false;
}

void Context::Unsubscribe(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(state_->mu);
  state_->waiters.Remove(w);
}

void Context::Wait() const {
  auto w = std::make_shared<Waiter>();
  while (!Subscribe(w)) {
    w->Wait();
    Unsubscribe(w);
  }
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto w = std::make_shared<Waiter>();
  auto deadline = AddSaturating(std::chrono::steady_clock::now(), timeout);
  for (;;) {
    if (Subscribe(w)) return true;
    bool woken = w->WaitUntil(deadline);
    Unsubscribe(w);
    if (!woken) return Done();
  }
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Keys and values are fixed when a context is made, so the walk needs no lock.
  for (const State* s = state_.get(); s; s = s->origin.get()) {
    if (s->value_key == key && s->value_key) return s->value;
  }
  return nullptr;
}

CancelFunc Context::AfterDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->root) return [] {};
    if (!state_->done) {
      auto cb = std::make_shared<Callback>();
      cb->fn = std::move(fn);
      state_->callbacks.push_back(cb);
      std::weak_ptr<State> weak = state_;
      return [weak, cb] {
        {
          std::lock_guard l(cb->mu);  // waits for a run in progress on another thread
          cb->removed = true;
        }
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          auto& v = s->callbacks;
          v.erase(std::remove(v.begin(), v.end(), cb), v.end());
        }
      };
    }
  }
  fn();
  return [] {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) CancelState(s, ErrCanceled());
          }};
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto child = NewChild(parent.state_);
  child->value_key = key;
  child->value = std::move(value);
  return Context(child);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline,
                                            Clock* clock) {
  if (!clock) clock = &SystemClock();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto child = NewChild(parent.state_);
  std::weak_ptr<State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) CancelState(s, ErrCanceled());
  };
  auto now = clock->Now();
  {
    std::lock_guard lock(child->mu);
    child->deadline = deadline;
  }
  if (deadline <= now) {
    CancelState(child, ErrDeadlineExceeded());
    return {Context(child), cancel};
  }
  uint64_t id = clock->Schedule(deadline - now, [weak] {
    if (auto s = weak.lock()) CancelState(s, ErrDeadlineExceeded());
  });
  {
    std::lock_guard lock(child->mu);
    if (!child->done) {
      child->timer_clock = clock;
      child->timer_id = id;
      return {Context(child), cancel};
    }
  }
  clock->Unschedule(id);
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           Clock* clock) {
  if (!clock) clock = &SystemClock();
  return WithDeadline(parent, AddSaturating(clock->Now(), timeout), clock);
}

}  // namespace corvane::base
