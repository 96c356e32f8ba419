// Hand-over queues between tasks, in the manner of channels:
//  - Chan<T>(0): unbuffered rendezvous; Send returns once a receiver has taken the value.
//  - Chan<T>(n): bounded; Send blocks while full, TrySend never blocks.
//  - DropQueue<T>: bounded and never blocking; a full queue drops and counts.
//  - Signal: a one-slot, coalescing wake-up.
// Every blocking call also ends when its context is done. Select (base/select.h) waits on
// several of them at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/waiter.h"

namespace corvane::base {

// Returned by Send on a closed queue and by Recv on a closed, drained queue.
const Error& ErrClosed();  // "queue closed"

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (unbuffered) or queued (buffered), or ctx is done, or the
  // queue is closed. On error the value was not delivered.
  Status Send(const Context& ctx, T v);
  // Never blocks. Buffered: queues when there is room. Unbuffered: hands over only when a
  // receiver is waiting.
  bool TrySend(T v);

  // Blocks for a value; ErrClosed once closed and drained, or the context's error.
  Result<T> Recv(const Context& ctx);
  std::optional<T> TryRecv();

  // Wakes every waiter; queued values can still be received.
  void Close();
  bool Closed() const;
  std::size_t Len() const;

  // Select support: TryRecvOrClosed gives {true, value} or {true, nullopt} when closed.
  std::pair<bool, std::optional<T>> TryRecvOrClosed();
  bool SubscribeRecv(const std::shared_ptr<Waiter>& w);
  void UnsubscribeRecv(const std::shared_ptr<Waiter>& w);

 private:
  struct Pending {
    explicit Pending(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };
  std::optional<T> TakeLocked();

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> buf_;                             // buffered
  std::deque<std::shared_ptr<Pending>> senders_;  // unbuffered, waiting senders
  WaitList recv_waiters_;
  WaitList send_waiters_;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

// A bounded queue that never blocks its producer: when full the value is dropped and counted.
template <class T>
class DropQueue {
 public:
  explicit DropQueue(std::size_t capacity) : ch_(capacity) {}
  bool Offer(T v) {
    if (ch_.TrySend(std::move(v))) return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  Chan<T>& C() { return ch_; }
  Result<T> Recv(const Context& ctx) { return ch_.Recv(ctx); }
  void Close() { ch_.Close(); }

 private:
  Chan<T> ch_;
  std::atomic<uint64_t> dropped_{0};
};

// A one-slot wake-up: many Notify calls before a wait make one wake.
class Signal {
 public:
  Signal() : ch_(1) {}
  void Notify() { ch_.TrySend(std::monostate{}); }
  // Waits for a notification; the context's error when it is done first.
  Status Wait(const Context& ctx) {
    auto r = ch_.Recv(ctx);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // Clears a pending notification; true if there was one.
  bool Drain() { return ch_.TryRecv().has_value(); }
  Chan<std::monostate>& C() { return ch_; }

 private:
  Chan<std::monostate> ch_;
};

// ---- implementation ----

template <class T>
std::optional<T> Chan<T>::TakeLocked() {
  if (cap_ > 0) {
    if (buf_.empty()) return std::nullopt;
    T v = std::move(buf_.front());
    buf_.pop_front();
    send_waiters_.WakeAll();
    return v;
  }
  if (senders_.empty()) return std::nullopt;
  auto p = std::move(senders_.front());
  senders_.pop_front();
  p->taken = true;
  send_waiters_.WakeAll();
  return std::move(p->value);
}

template <class T>
bool Chan<T>::TrySend(T v) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (cap_ > 0) {
    if (buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
  } else {
    if (waiting_receivers_ <= senders_.size()) return false;
    senders_.push_back(std::make_shared<Pending>(std::move(v)));
  }
  recv_waiters_.WakeAll();
  return true;
}

template <class T>
Status Chan<T>::Send(const Context& ctx, T v) {
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (cap_ > 0 && buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      recv_waiters_.WakeAll();
      return Ok();
    }
    if (cap_ == 0) {
      pending = std::make_shared<Pending>(std::move(v));
      senders_.push_back(pending);
      recv_waiters_.WakeAll();
    }
    send_waiters_.Add(w);
  }
  ctx.Subscribe(w);
  Status result = Ok();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pending && pending->taken) break;
      if (!pending && !closed_ && buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        recv_waiters_.WakeAll();
        break;
      }
      if (closed_ || ctx.Done()) {
        result = Fail(closed_ ? ErrClosed() : *ctx.Err());
        if (pending) {
          for (auto it = senders_.begin(); it != senders_.end(); ++it) {
            if (*it == pending) {
              senders_.erase(it);
              break;
            }
          }
        }
        break;
      }
    }
    w->Wait();
  }
  {
    std::lock_guard lock(mu_);
    send_waiters_.Remove(w);
  }
  ctx.Unsubscribe(w);
  return result;
}

template <class T>
std::optional<T> Chan<T>::TryRecv() {
  std::lock_guard lock(mu_);
  return TakeLocked();
}

template <class T>
std::pair<bool, std::optional<T>> Chan<T>::TryRecvOrClosed() {
  std::lock_guard lock(mu_);
  if (auto v = TakeLocked()) return {true, std::move(v)};
  if (closed_) return {true, std::nullopt};
  return {false, std::nullopt};
}

template <class T>
bool Chan<T>::SubscribeRecv(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  recv_waiters_.Add(w);
  ++waiting_receivers_;
  return closed_ || !buf_.empty() || !senders_.empty();
}

template <class T>
void Chan<T>::UnsubscribeRecv(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  recv_waiters_.Remove(w);
  --waiting_receivers_;
}

template <class T>
Result<T> Chan<T>::Recv(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  bool subscribed = false;
  std::optional<Result<T>> out;
  for (;;) {
    auto [ready, v] = TryRecvOrClosed();
    if (ready) {
      if (v) {
        out.emplace(std::move(*v));
      } else {
        out.emplace(Fail(ErrClosed()));
      }
      break;
    }
    if (ctx.Done()) {
      out.emplace(Fail(*ctx.Err()));
      break;
    }
    if (!subscribed) {
      SubscribeRecv(w);
      ctx.Subscribe(w);
      subscribed = true;
      continue;  // check again now that wakes are routed to w
    }
    w->Wait();
  }
  if (subscribed) {
    UnsubscribeRecv(w);
    ctx.Unsubscribe(w);
  }
  return std::move(*out);
}

template <class T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  recv_waiters_.WakeAll();
  send_waiters_.WakeAll();
}

template <class T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <class T>
std::size_t Chan<T>::Len() const {
  std::lock_guard lock(mu_);
  return cap_ > 0 ? buf_.size() : senders_.size();
}

}  // namespace corvane::base
