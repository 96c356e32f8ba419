#include "daemon/internal/connector/tunneler.h"

#include <list>

#include "base/duration.h"
#include "base/select.h"
#include "internal/logging/log.h"

namespace corvane::daemon::connector {

using base::Fail;
using base::Ok;
using ClientPtr = std::shared_ptr<pellib::tunnel::Client>;
using namespace std::chrono_literals;

namespace {
constexpr auto kRetireDelay = 30s;
constexpr auto kMinRetryDelay = std::chrono::nanoseconds(1s);
constexpr auto kMaxRetryDelay = std::chrono::nanoseconds(60s);
constexpr auto kLongLived = 60s;
}  // namespace

struct Tunneler::State : std::enable_shared_from_this<Tunneler::State> {
  TunnelerOptions opts;
  base::Clock* clock;

  ClientPtr client;
  std::shared_mutex client_lock;
  std::mutex connect_lock;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::optional<base::Clock::TimePoint> last_connect;
  base::Chan<std::monostate> retry_ch{1};
  std::chrono::nanoseconds retry_delay{0};
  std::atomic<bool> started{false};

  // The supervisor and the watch tasks. A watch ends with its client, so one is made per
  // reconnect: each is joined when the next one starts, which keeps their stacks from piling
  // up over a long session. `ending` is set once a task has nothing left to wait for.
  struct Running {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> ending;
  };
  mutable std::mutex tasks_mu;
  std::list<Running> tasks;

  bool Paused() const { return opts.paused && opts.paused(); }

  ClientPtr Current() {
    std::shared_lock lock(client_lock);
    return client;
  }

  // Fails, without running fn, when no thread can be made.
  base::Status AddTask(std::function<void(std::atomic<bool>& ending)> fn) {
    std::lock_guard lock(tasks_mu);
    // What an ending task still does takes no lock its caller may hold, so this join is short.
    tasks.remove_if([](const Running& r) { return r.ending->load(); });
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto task = base::Task::TryStart([fn = std::move(fn), ending] { fn(*ending); }, base::kSmallStack, "tunneler");
    if (!task) return Fail(task.error());
    tasks.push_back(Running{std::move(*task), ending});
    return Ok();
  }

  void Swap(ClientPtr next) {
    std::unique_lock lock(client_lock);
    if (client) client->Close();
    if (next && Paused()) {
      next->Close();
      next.reset();
    }
    client = std::move(next);
  }

  base::Status Connect(const std::string& reason, const ClientPtr& expected) {
    if (!started.load()) return Fail("tunneler was not started");
    std::lock_guard lock(connect_lock);
    if (Current() != expected) {
      logging::Debug("Tunnel client already replaced, skipping connect", {{"reason", reason}});
      return Ok();
    }
    const std::string token = opts.token_func ? opts.token_func() : std::string();
    auto c = opts.new_client(ctx, token);
    if (!c) {
      if (opts.check_auth_func) opts.check_auth_func(c.error());
      Swap(nullptr);
      return Fail(c.error());
    }
    ClientPtr fresh = *c;
    Swap(fresh);
    last_connect = clock->Now();
    auto self = shared_from_this();
    // An unwatched client would never be replaced once it closes: without a thread for the
    // watch the client goes, and the connect counts as failed, so it is tried again later.
    if (auto st = AddTask([self, fresh](std::atomic<bool>& ending) { self->Watch(fresh, ending); }); !st) {
      Swap(nullptr);
      return Fail(base::Wrap(st.error(), "unable to watch the tunnel client"));
    }
    logging::Debug("Tunnel client created", {{"reason", reason}});
    // A token renewed while the tunnel was opening found no client to take it; the new
    // client would keep the old token until it expires.
    if (opts.token_func && Current() == fresh) {
      if (std::string renewed = opts.token_func(); renewed != token) {
        if (auto st = fresh->UpdateToken(ctx, renewed); !st) {
          logging::Error("Unable to hand the renewed token to the new tunnel client", {st.error()});
        }
      }
    }
    return Ok();
  }

  void Watch(const ClientPtr& c, std::atomic<bool>& ending) {
    std::optional<std::monostate> ignored;
    const std::size_t woken = base::Select(base::RecvCase(c->CloseChannel(), ignored), base::DoneCase(ctx));
    // Set before the retry request goes out, so the connect that follows joins this task.
    ending.store(true);
    if (woken != 0) return;
    logging::Debug("Tunnel client closed, calling reconnect");
    Reconnect(c);
  }

  void Reconnect(const ClientPtr& c) {
    if (!opts.new_client || !started.load() || !Retire(c)) return;
    if (Paused()) {
      logging::Debug("Tunnel client paused, not reconnecting");
      return;
    }
    RetryConnect();
  }

  bool Retire(const ClientPtr& c) {
    if (!c) return true;
    {
      std::unique_lock lock(client_lock);
      if (client != c) return false;
      client.reset();
    }
    // Streams already opened on it may finish meanwhile.
    clock->Schedule(kRetireDelay, [c] { c->Close(); });
    return true;
  }

  void RetryConnect() {
    if (!opts.new_client || ctx.Done()) return;
    if (retry_ch.TrySend(std::monostate{})) {
      logging::Debug("Tunnel client retry requested");
    } else {
      logging::Debug("Tunnel client retry already pending");
    }
  }

  std::chrono::nanoseconds NextRetryDelay() {
    std::lock_guard lock(connect_lock);
    std::chrono::nanoseconds d;
    if (last_connect && clock->Now() - *last_connect >= kLongLived) {
      d = kMinRetryDelay;
    } else {
      d = std::clamp(retry_delay * 2, kMinRetryDelay, kMaxRetryDelay);
    }
    last_connect.reset();
    retry_delay = d;
    return d;
  }

  void ResetRetryDelay() {
    std::lock_guard lock(connect_lock);
    last_connect.reset();
    retry_delay = std::chrono::nanoseconds(0);
  }

  void Supervise() {
    for (;;) {
      if (base::Select(base::RecvCase(retry_ch), base::DoneCase(ctx)) != 0) return;
      logging::Debug("Tunnel client supervisor woken to reconnect");
      for (;;) {
        auto delay = NextRetryDelay();
        {
          base::Timer timer(*clock, delay);
          std::size_t woken = base::Select(base::RecvCase(timer.C()), base::RecvCase(retry_ch), base::DoneCase(ctx));
          timer.Stop();
          if (woken == 2) return;
        }
        if (Paused()) {
          logging::Debug("Tunnel client paused, abandoning reconnect retry");
          break;
        }
        logging::Debug("Tunnel client retry dialing", {{"waited", delay}});
        auto st = Connect("retry", nullptr);
        if (st) break;
        logging::Error("Unable to create tunnel client on retry", {{"waited", delay}, st.error()});
      }
    }
  }
};

Tunneler::Tunneler(TunnelerOptions opts) : s_(std::make_shared<State>()) {
  s_->opts = std::move(opts);
  s_->clock = s_->opts.clock ? s_->opts.clock : &base::SystemClock();
}

Tunneler::~Tunneler() {
  if (s_->cancel) s_->cancel();
  std::list<State::Running> tasks;
  for (;;) {
    {
      std::lock_guard lock(s_->tasks_mu);
      if (s_->tasks.empty()) break;
      tasks.swap(s_->tasks);
    }
    tasks.clear();  // joins; a watch task that was ending may have added none after cancel
  }
  s_->Swap(nullptr);
}

void Tunneler::Start(const base::Context& ctx) {
  std::tie(s_->ctx, s_->cancel) = base::WithCancel(ctx);
  s_->started.store(true);
  if (!s_->opts.new_client) return;
  auto s = s_;
  if (auto st = s_->AddTask([s](std::atomic<bool>&) { s->Supervise(); }); !st) {
    // Without the supervisor no tunnel is kept: dials go to the gateway's proxy instead.
    logging::Error("Unable to start the tunnel supervisor", {st.error()});
    return;
  }
  if (auto st = s_->Connect("start", nullptr); !st) {
    logging::Error("Unable to create tunnel client on start", {st.error()});
    s_->RetryConnect();
  }
}

TunnelDial Tunneler::Dial(const base::Context& ctx, const std::string& addr) {
  TunnelDial out;
  ClientPtr c = s_->Current();
  if (!c) return out;
  auto conn = c->DialConnect(ctx, addr);
  if (!conn && base::Is(conn.error(), pellib::tunnel::ErrTunnelDown())) {
    // Only the dial that retired the client asks for a retry: a second one arriving after the
    // supervisor took the first request would cut its back-off short.
    if (s_->Retire(c)) s_->RetryConnect();
    return out;
  }
  out.used = true;
  if (conn) {
    out.conn = std::move(*conn);
  } else {
    out.err = conn.error();
  }
  return out;
}

void Tunneler::Pause(bool paused) {
  if (!s_->opts.new_client || !s_->started.load()) return;
  if (paused) {
    s_->Swap(nullptr);
    logging::Debug("Tunnel client closed due to pause");
    return;
  }
  s_->ResetRetryDelay();
  if (auto st = s_->Connect("resume", s_->Current()); !st) {
    logging::Error("Unable to create tunnel client on resume", {st.error()});
    s_->RetryConnect();
  }
}

void Tunneler::RetryNow() {
  if (!s_->opts.new_client || !s_->started.load()) return;
  if (s_->Paused()) {
    logging::Debug("Tunnel client paused, not retrying now");
  } else if (s_->Current()) {
    logging::Debug("Tunnel client up, not retrying now");
  } else {
    logging::Debug("Tunnel client down, retrying now");
    s_->ResetRetryDelay();
    s_->RetryConnect();
  }
}

std::size_t Tunneler::HeldTasks() const {
  std::lock_guard lock(s_->tasks_mu);
  return s_->tasks.size();
}

base::Status Tunneler::UpdateToken(const base::Context& ctx) {
  if (ClientPtr c = s_->Current()) {
    return c->UpdateToken(ctx, s_->opts.token_func ? s_->opts.token_func() : std::string());
  }
  RetryNow();
  return Ok();
}

}  // namespace corvane::daemon::connector
