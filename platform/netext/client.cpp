/*
 * Keeps one socket connection to the broker and matches its numbered answers to waiting callbacks.
 * Call gets the connection from Connection, which dials, starts a detached reader and subscribes
 * to status events; Send stores the callback under a fresh id before writing. Read passes each
 * frame to Handle until the stream ends, then fails its own generation's requests and marks the
 * tunnel disconnected. Impl's mu guards the connection, pending map, state, observers and reader
 * count, and callbacks run after it is released.
 */
#include "platform/netext/client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/net.h"
#include "base/task.h"

namespace corvane::netext {
namespace {

// Bounds how long Connection waits to dial the broker socket.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// Deadline set before each request write in Send.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Interval at which Keep wakes to redial while observers are registered and no connection is live.
constexpr auto kReconnectEvery = std::chrono::seconds(1);

}  // namespace

// Held by shared_ptr so a detached reader task can keep Impl alive through shared_from_this while
// it runs.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // Tagged with the generation of the connection the request was written on, so only that
  // connection's reader fails it.
  struct Pending {
    uint64_t generation;
    Callback cb;
  };

  std::string path;
  std::mutex connect_mu;  // one connection attempt at a time
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<base::SocketConn> conn;
  // Incremented for each successful dial; a reader compares it with its own value so a stale
  // reader neither resets a newer conn nor reports a disconnect for it.
  uint64_t generation = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, Pending> pending;
  TunnelState state;
  std::map<uint64_t, Observer> observers;
  uint64_t next_observer = 1;
  bool stopping = false;
  // Reader tasks started but not finished; Close waits on cv until this is zero.
  std::size_t readers = 0;
  base::Task keeper;

  // The caller must hold mu; the copy lets observers run after it is released.
  std::vector<Observer> ObserversLocked() {
    std::vector<Observer> out;
    for (const auto& [id, fn] : observers) out.push_back(fn);
    return out;
  }

  void UpdateState(const TunnelState& next) {
    std::vector<Observer> obs;
    {
      std::lock_guard lock(mu);
      // Equal states are dropped, so observers hear only of changes.
      if (next == state) return;
      state = next;
      obs = ObserversLocked();
    }
    // Called outside mu so an observer may call back into the client.
    for (const auto& fn : obs) fn(next);
  }

  void Handle(const nlohmann::json& frame) {
    if (auto ev = frame.find("event"); ev != frame.end()) {
      // Events carry no id; any event other than "status" is ignored.
      if (*ev == "status") UpdateState(TunnelStateFromJSON(frame.value("params", nlohmann::json())));
      return;
    }
    auto idit = frame.find("id");
    if (idit == frame.end() || !idit->is_number_unsigned()) return;
    Callback cb;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(idit->get<uint64_t>());
      if (it == pending.end()) return;
      cb = std::move(it->second.cb);
      // Erased before the callback runs, so a second answer with the same id finds nothing.
      pending.erase(it);
    }
    if (auto err = frame.find("error"); err != frame.end() && err->is_object()) {
      auto text = [&](const char* key, std::string fallback) {
        auto it = err->find(key);
        return it != err->end() && it->is_string() ? it->get<std::string>() : fallback;
      };
      int code = 0;
      if (auto it = err->find("code"); it != err->end() && it->is_number_integer()) {
        // Clamped so an out-of-range code such as 5000000000 becomes INT32_MAX instead of
        // wrapping.
        code = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));
      }
      cb(base::Fail(MakeBrokerError(text("domain", std::string(kBrokerErrorDomain)), code,
                                    text("message", "the extension service failed"))));
      return;
    }
    auto result = frame.find("result");
    // An answer with neither an error object nor a result object is reported as malformed.
    if (result == frame.end() || !result->is_object()) {
      cb(base::Fail("the extension service gave a malformed answer"));
      return;
    }
    cb(*result);
  }

  void Read(std::shared_ptr<base::SocketConn> c, uint64_t gen) {
    for (;;) {
      auto f = ReadFrame(*c);
      if (!f) break;
      try {
        Handle(*f);
      } catch (const nlohmann::json::exception&) {
        break;  // a frame of the wrong shape: this is no broker to trust further
      }
    }
    // Reached on a read error or a frame that does not decode.
    c->Close();
    std::vector<Callback> failed;
    std::vector<Observer> obs;
    TunnelState now;
    bool changed = false;
    {
      std::lock_guard lock(mu);
      // Only the current generation's reader may clear conn.
      if (generation == gen) conn.reset();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.generation == gen) {
          failed.push_back(std::move(it->second.cb));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      // The service that holds the tunnel is gone: the tunnel is down with it.
      if (generation == gen && state.status != TunnelStatus::kInvalid &&
          state.status != TunnelStatus::kDisconnected) {
        state.status = TunnelStatus::kDisconnected;
        changed = true;
        obs = ObserversLocked();
      }
      now = state;
    }
    // Wakes Keep, so it can redial without waiting out the full interval.
    cv.notify_all();
    for (auto& cb : failed) cb(base::Fail("the extension service closed the connection"));
    if (changed) {
      for (const auto& fn : obs) fn(now);
    }
  }

  // The live connection, made first when there is none.
  base::Result<std::pair<std::shared_ptr<base::SocketConn>, uint64_t>> Connection() {
    // Held across the dial so concurrent callers open only one connection; a second caller finds
    // conn set once it gets the lock.
    std::lock_guard connect_lock(connect_mu);
    {
      std::lock_guard lock(mu);
      if (stopping) return base::Fail("the client is closing");
      if (conn) return std::make_pair(conn, generation);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
    base::CancelOnExit guard(cancel);
    auto dialed = base::DialUnix(ctx, path);
    if (!dialed) return base::Fail(dialed.error());
    std::shared_ptr<base::SocketConn> c = std::move(*dialed);
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      // Rechecked because Close may have run during the dial; the new socket is closed instead of
      // published.
      if (stopping) {
        c->Close();
        return base::Fail("the client is closing");
      }
      conn = c;
      gen = ++generation;
      // Counted under the same lock that publishes conn, so Close cannot see zero readers in
      // between.
      ++readers;
    }
    auto st = base::Task::TryDetached(
        [self = shared_from_this(), c, gen] {
          self->Read(c, gen);
          std::lock_guard lock(self->mu);
          --self->readers;
          self->cv.notify_all();
        },
        base::kSmallStack, "ne-client");
    // With no reader running, conn is withdrawn so the next call dials again.
    if (!st) {
      std::lock_guard lock(mu);
      --readers;
      conn.reset();
      return base::Fail(st.error());
    }
    // Status events from now on; the answer is the status at this moment.
    std::weak_ptr<Impl> weak = weak_from_this();
    // Only a weak reference, since the callback is stored in pending, which Impl owns.
    Send(c, gen, "subscribe", nlohmann::json::object(), [weak](base::Result<nlohmann::json> r) {
      auto self = weak.lock();
      if (self && r) self->UpdateState(TunnelStateFromJSON(*r));
    });
    return std::make_pair(c, gen);
  }

  void Send(const std::shared_ptr<base::SocketConn>& c, uint64_t gen, std::string method, nlohmann::json params,
            Callback cb) {
    uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      // Registered before the write so an answer arriving at once finds its callback.
      pending[id] = Pending{gen, std::move(cb)};
    }
    nlohmann::json req = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    // Keeps frames from concurrent senders from interleaving on the socket.
    std::lock_guard wlock(write_mu);
    c->SetWriteDeadline(std::chrono::system_clock::now() + kWriteTimeout);
    // A failed write ends the connection; its reader then fails the request.
    if (!WriteFrame(*c, req)) c->Close();
  }

  void Keep() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, kReconnectEvery);
      if (stopping) return;
      // Without observers no one needs status, so no reconnect is attempted.
      if (observers.empty() || conn) continue;
      // Released because Connection takes mu itself.
      lock.unlock();
      (void)Connection();
      lock.lock();
    }
  }
};

Client::Client(std::string socket_path) : impl_(std::make_shared<Impl>()) { impl_->path = std::move(socket_path); }

Client::~Client() { Close(); }

void Client::Close() {
  std::shared_ptr<base::SocketConn> c;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    c = impl_->conn;
  }
  impl_->cv.notify_all();
  // Closing the socket ends its reader's loop, which then lowers readers and notifies cv.
  if (c) c->Close();
  if (impl_->keeper.Joinable()) impl_->keeper.Join();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->readers == 0; });
}

void Client::Call(std::string method, nlohmann::json params, Callback cb) {
  auto c = impl_->Connection();
  if (!c) {
    cb(base::Fail(base::Wrap(c.error(), "unable to reach the extension service")));
    return;
  }
  impl_->Send(c->first, c->second, std::move(method), std::move(params), std::move(cb));
}

TunnelState Client::State() {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

uint64_t Client::AddObserver(Observer fn) {
  uint64_t token;
  bool start = false;
  {
    std::lock_guard lock(impl_->mu);
    token = impl_->next_observer++;
    impl_->observers[token] = std::move(fn);
    // Started once per client and never after Close has set stopping.
    start = !impl_->keeper.Joinable() && !impl_->stopping;
    if (start) {
      Impl* raw = impl_.get();
      impl_->keeper = base::Task::Start([raw] { raw->Keep(); }, base::kSmallStack, "ne-client-keep");
    }
  }
  return token;
}

void Client::RemoveObserver(uint64_t token) {
  std::lock_guard lock(impl_->mu);
  // Later wakes of Keep stop redialling once the last observer is gone, but a live connection
  // stays open.
  impl_->observers.erase(token);
}

}  // namespace corvane::netext
