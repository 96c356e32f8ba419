/*
 * Implements the broker. An accept loop starts one detached task per connection, and each
 * connection gets a Peer: its task reads frames and calls Dispatch, while a second writer task
 * drains the peer's outbox, so a slow reader on the other side never stalls request handling.
 * Impl::mu guards the configurations, the tunnel state, the DNS state and the peer set. A state
 * change collects subscribed peers under mu and sends its event after mu is released. Provider
 * completions hold only a weak reference and compare a generation counter, so a completion that
 * arrives after a later start or stop, or after destruction, changes nothing.
 */
#include "platform/netext/broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "base/accept.h"
#include "base/file.h"
#include "base/net.h"
#include "base/task.h"
#include "internal/logging/log.h"
#include "platform/peercred/peercred.h"

namespace corvane::netext {
namespace {

// Answers and events a peer has not taken yet; a peer that falls this far behind is dropped
// rather than held in memory, and reconnects to read the state afresh.
constexpr std::size_t kMaxOutbox = 256;

// A DNS proxy start that failed is tried again after this, doubling up to the longest.
constexpr std::chrono::seconds kDNSRetryFirst{5};
// Doubling from the first delay gives 5, 10, 20, 40, 80 and 160 s. After that std::min caps 320 at
// 300, and every later failure waits 300 s.
constexpr std::chrono::seconds kDNSRetryLongest{300};

// A BrokerError keeps its own domain and code. Any other error is reported in the broker's domain
// with code 0, so every error answer carries all three members.
nlohmann::json ErrorJSON(const base::Error& e) {
  const BrokerError* be = base::As<BrokerError>(e);
  return {{"domain", be ? be->domain : std::string(kBrokerErrorDomain)},
          {"code", be ? be->code : 0},
          {"message", e.Message()}};
}

}  // namespace

// Owned through a shared_ptr. Connection tasks keep it alive with shared_from_this, while provider
// completions and scheduled retries hold weak references and do nothing once it is gone.
struct Broker::Impl : std::enable_shared_from_this<Broker::Impl> {
  // The outgoing side of one connection. Send queues JSON under mu and wakes the writer through
  // cv; closed stops further queuing, and the writer exits once out is empty.
  struct Peer {
    std::shared_ptr<base::SocketConn> conn;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<nlohmann::json> out;
    // Written by subscribe and read by SetStateLocked, both under Impl::mu and not under this
    // peer's mu.
    bool subscribed = false;
    bool closed = false;

    void Send(nlohmann::json j) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
        // At kMaxOutbox queued items the new message is dropped and the connection closed instead.
        // Because closed is now set, every later Send returns at once.
        if (out.size() >= kMaxOutbox) {
          closed = true;
          conn->Close();
        } else {
          out.push_back(std::move(j));
        }
      }
      // Notifying after the lock is released lets the woken writer take mu without blocking on it
      // straight away.
      cv.notify_one();
    }
    // Sets closed before closing the socket. The writer then wakes, writes nothing more once its
    // queue is empty and returns, and Send queues nothing further.
    void Close() {
      {
        std::lock_guard lock(mu);
        closed = true;
      }
      cv.notify_one();
      conn->Close();
    }
  };

  BrokerOptions opts;
  // Dates connections through Now and schedules DNS retries, so a fake clock in tests controls
  // both.
  base::Clock& clock;
  base::Context ctx = base::Context::Background();
  // The destructor calls cancel. AcceptLoop and the CloseOnDone guard in every Serve watch ctx.
  base::CancelFunc cancel;

  std::mutex mu;
  std::optional<TunnelConfiguration> tunnel_config;
  std::optional<DNSProxyConfiguration> dns_config;
  TunnelState state;
  uint64_t generation = 0;  // raised by every start and stop, so a late completion is ignored
  // The DNS proxy provider: off, asked to start (the answers wait for it in dns_waiters), or
  // running. Only a start that succeeded counts as running, so a failed one is tried again.
  enum class DNSState { kOff, kStarting, kOn };
  DNSState dns_state = DNSState::kOff;
  uint64_t dns_generation = 0;  // raised by every start and stop, so a late completion is ignored
  // Callbacks of every ApplyDNS that arrived while a start was pending. DNSStarted hands all of
  // them the same outcome.
  std::vector<std::function<void(base::Status)>> dns_waiters;
  std::chrono::seconds dns_retry_delay = kDNSRetryFirst;
  // Keeps at most one retry scheduled at a time. The scheduled callback clears it before it calls
  // ApplyDNS.
  bool dns_retry_pending = false;
  // Every admitted connection, never more than max_connections. It is used to find subscribers and
  // to close every connection in the destructor.
  std::set<std::shared_ptr<Peer>> peers;

  std::unique_ptr<base::Listener> listener;
  base::Task accept_task;
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  // The number of detached tasks still running, that is connection readers and writers. The
  // destructor waits for it to reach zero.
  std::size_t tasks = 0;

  explicit Impl(BrokerOptions o)
      : opts(std::move(o)), clock(opts.clock != nullptr ? *opts.clock : base::SystemClock()) {
    // Replaces ctx with a cancellable child of Background, so cancel ends the accept loop and
    // every connection.
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  double Now() {
    // Seconds since the clock's epoch as a double; for example, 1500 ms past the epoch gives 1.5.
    // This value is stored as connected_date.
    return std::chrono::duration<double>(clock.Now().time_since_epoch()).count();
  }

  // ---- saved configurations ----

  void LoadPreferences() {
    auto text = base::ReadFileNoFollow(opts.preferences_path, kMaxFrame);
    if (!text) return;  // nothing saved yet
    // Parsing with exceptions off returns a discarded value instead of throwing. A discarded value
    // is not an object, so malformed text is logged and then ignored.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) {
      logging::Error("Unable to read the saved extension preferences", {{"path", opts.preferences_path}});
      return;
    }
    // A missing or null member, or one that fails to convert, leaves that configuration unset
    // while the other one still loads.
    if (auto it = j.find("transparentProxy"); it != j.end() && !it->is_null()) {
      if (auto c = TunnelConfigurationFromJSON(*it)) tunnel_config = *c;
    }
    if (auto it = j.find("dnsProxy"); it != j.end() && !it->is_null()) {
      if (auto c = DNSProxyConfigurationFromJSON(*it)) dns_config = *c;
    }
  }

  // Called with mu held.
  base::Status SavePreferences() {
    // Both keys are always written, as null when unset, and LoadPreferences reads null as nothing
    // saved.
    nlohmann::json j = {{"transparentProxy", nullptr}, {"dnsProxy", nullptr}};
    if (tunnel_config) j["transparentProxy"] = ToJSON(*tunnel_config);
    if (dns_config) j["dnsProxy"] = ToJSON(*dns_config);
    std::error_code ec;
    // A failure to create the folder is not reported here. WriteFileAtomic then fails, and that
    // error is the one returned.
    std::filesystem::create_directories(std::filesystem::path(opts.preferences_path).parent_path(), ec);
    // Mode 0600 limits the saved configurations to the owner. The replace handler writes invalid
    // UTF-8 as replacement characters instead of throwing while mu is held.
    auto st = base::WriteFileAtomic(opts.preferences_path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
    if (!st) {
      // An ordinary failure: the configuration-error codes mean a configuration that an
      // administrator manages, which this service never has.
      return base::Fail(MakeBrokerError(std::string(kBrokerErrorDomain), 2,
                                        base::Wrap(st.error(), "unable to save the configuration").Message()));
    }
    return base::Ok();
  }

  // ---- tunnel states ----

  // Called with mu held; the event goes out after the lock is left.
  std::vector<std::shared_ptr<Peer>> SetStateLocked(TunnelStatus s, std::optional<double> date) {
    // Returns no peers when the new state equals the current one, so setting the same status and
    // date twice sends one event, not two.
    TunnelState next{s, date};
    if (next == state) return {};
    state = next;
    std::vector<std::shared_ptr<Peer>> subs;
    for (const auto& p : peers) {
      if (p->subscribed) subs.push_back(p);
    }
    return subs;
  }

  // Builds the event once and queues it on each peer. It runs without mu, because Send takes each
  // peer's own lock and may close that peer's connection.
  void Broadcast(const std::vector<std::shared_ptr<Peer>>& subs, const TunnelState& s) {
    nlohmann::json ev = {{"event", "status"}, {"params", ToJSON(s)}};
    for (const auto& p : subs) p->Send(ev);
  }

  // Copies state while still under the lock, so the event carries the state as this call left it.
  void SetState(TunnelStatus s, std::optional<double> date) {
    std::vector<std::shared_ptr<Peer>> subs;
    TunnelState now;
    {
      std::lock_guard lock(mu);
      subs = SetStateLocked(s, date);
      now = state;
    }
    Broadcast(subs, now);
  }

  // A start while connecting, connected or reasserting succeeds without doing anything. Otherwise
  // generation is raised under the lock, and the completion applies only if no other start or stop
  // has raised it since.
  base::Status StartTunnel(std::optional<std::string> options) {
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      if (!tunnel_config) {
        return base::Fail(MakeBrokerError(std::string(kVPNErrorDomain), kVPNConfigurationInvalid,
                                          "the transparent proxy configuration is invalid"));
      }
      if (!tunnel_config->enabled) {
        return base::Fail(MakeBrokerError(std::string(kVPNErrorDomain), kVPNConfigurationDisabled,
                                          "the transparent proxy configuration is disabled"));
      }
      if (state.status == TunnelStatus::kConnecting || state.status == TunnelStatus::kConnected ||
          state.status == TunnelStatus::kReasserting) {
        return base::Ok();
      }
      gen = ++generation;
    }
    // Keeps the previous connected_date while connecting. mu is taken again here, so it is the
    // generation check in the completion that orders calls made at the same time.
    SetState(TunnelStatus::kConnecting, State().connected_date);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The completion may run on any thread, even before StartProxy returns. That is why it takes
    // mu itself and holds Impl only weakly.
    opts.tunnel->StartProxy(std::move(options), [weak, gen](std::optional<base::Error> err) {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::shared_ptr<Peer>> subs;
      TunnelState now;
      {
        std::lock_guard lock(self->mu);
        if (self->generation != gen) return;  // stopped or restarted meanwhile
        if (err) {
          logging::Error("Transparent proxy did not start", {{"err", err->Message()}});
          // A failed start returns to kDisconnected and keeps the old connected_date. A successful
          // start stamps the current time instead.
          subs = self->SetStateLocked(TunnelStatus::kDisconnected, self->state.connected_date);
        } else {
          subs = self->SetStateLocked(TunnelStatus::kConnected, self->Now());
        }
        now = self->state;
      }
      self->Broadcast(subs, now);
    });
    return base::Ok();
  }

  // Acts only in the three running states. Raising generation means a start still pending is
  // discarded. For example, if a start took generation 1 and this stop took 2, the start's
  // completion with 1 returns early and the state ends kDisconnected, never kConnected.
  void StopTunnel() {
    uint64_t gen;
    {
      std::lock_guard lock(mu);
      if (state.status != TunnelStatus::kConnecting && state.status != TunnelStatus::kConnected &&
          state.status != TunnelStatus::kReasserting) {
        return;
      }
      gen = ++generation;
    }
    SetState(TunnelStatus::kDisconnecting, State().connected_date);
    std::weak_ptr<Impl> weak = weak_from_this();
    opts.tunnel->StopProxy(kStopReasonUserInitiated, [weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::shared_ptr<Peer>> subs;
      TunnelState now;
      {
        std::lock_guard lock(self->mu);
        if (self->generation != gen) return;
        subs = self->SetStateLocked(TunnelStatus::kDisconnected, self->state.connected_date);
        now = self->state;
      }
      self->Broadcast(subs, now);
    });
  }

  // Starts or stops the DNS proxy provider to match the saved DNS configuration; `done` gets
  // the outcome (a start that failed is an error, and is tried again later).
  void ApplyDNS(std::function<void(base::Status)> done) {
    bool start = false, stop = false;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      // The configuration's provider bundle identifier must be this service's own; a configuration
      // naming another provider counts as off.
      const bool want =
          dns_config && dns_config->enabled && dns_config->provider_bundle_identifier == kProviderBundleIdentifier;
      if (want) {
        if (dns_state == DNSState::kOn) {
          // Already running: answered below.
        } else {
          dns_waiters.push_back(std::move(done));
          // A caller that arrives during a start waits for that start's outcome instead of
          // starting the provider a second time.
          if (dns_state == DNSState::kStarting) return;
          dns_state = DNSState::kStarting;
          gen = ++dns_generation;
          start = true;
        }
      } else {
        stop = dns_state != DNSState::kOff;
        dns_state = DNSState::kOff;
        ++dns_generation;
        dns_retry_delay = kDNSRetryFirst;
      }
    }
    // StartProxy is called outside mu because its completion may run before the call returns. That
    // completion, DNSStarted, takes mu itself.
    if (start) {
      std::weak_ptr<Impl> weak = weak_from_this();
      opts.dns->StartProxy([weak, gen](std::optional<base::Error> err) {
        if (auto self = weak.lock()) self->DNSStarted(gen, std::move(err));
      });
      return;
    }
    // The stop's completion is ignored, since dns_state already reads kOff.
    if (stop) opts.dns->StopProxy(kStopReasonUserInitiated, [] {});
    if (done) done(base::Ok());
  }

  // Takes and answers every waiter whatever the generation, so no caller is left waiting. Only a
  // completion of the current generation changes dns_state or schedules a retry.
  void DNSStarted(uint64_t gen, std::optional<base::Error> err) {
    std::vector<std::function<void(base::Status)>> waiters;
    bool retry = false;
    std::chrono::seconds delay{};
    {
      std::lock_guard lock(mu);
      waiters.swap(dns_waiters);
      if (gen == dns_generation) {
        if (err) {
          dns_state = DNSState::kOff;
          // For example, with the first failure at the initial delay, a retry is scheduled in 5 s
          // and the next delay becomes 10 s. A second failure before that retry runs schedules
          // nothing more, because one retry is already pending.
          if (!dns_retry_pending) {
            retry = dns_retry_pending = true;
            delay = dns_retry_delay;
            dns_retry_delay = std::min(dns_retry_delay * 2, kDNSRetryLongest);
          }
        } else {
          dns_state = DNSState::kOn;
          dns_retry_delay = kDNSRetryFirst;
        }
      }
    }
    base::Status st = base::Ok();
    if (err) {
      logging::Error("DNS proxy did not start", {{"err", err->Message()}});
      st = base::Fail(base::Wrap(*err, "unable to start the DNS proxy"));
    }
    if (retry) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // The callback clears the pending flag before ApplyDNS, so a failure of this retry can
      // schedule the next one. With no done callback, only dns_state records how the retry went.
      clock.Schedule(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mu);
          self->dns_retry_pending = false;
        }
        self->ApplyDNS(nullptr);
      });
    }
    // Waiters run after mu is released; the one that dnsSave queues calls Answer, which takes its
    // peer's lock.
    for (auto& w : waiters) {
      if (w) w(st);
    }
  }

  TunnelState State() {
    std::lock_guard lock(mu);
    return state;
  }

  // ---- requests ----

  void Answer(const std::shared_ptr<Peer>& peer, const nlohmann::json& id, base::Result<nlohmann::json> r) {
    // Every answer echoes the request's id so the client can match it, and failures go through
    // ErrorJSON.
    if (r) {
      peer->Send({{"id", id}, {"result", std::move(*r)}});
    } else {
      peer->Send({{"id", id}, {"error", ErrorJSON(r.error())}});
    }
  }

  void Dispatch(const std::shared_ptr<Peer>& peer, const nlohmann::json& req) {
    // A request without an id is answered with a null id.
    const nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json(nullptr);
    auto mit = req.find("method");
    // A request with no string method gets an error answer, and the connection stays open.
    if (mit == req.end() || !mit->is_string()) return Answer(peer, id, base::Fail("request without a method"));
    const std::string method = mit->get<std::string>();
    // Defaulting to an empty object when params is missing or not an object keeps the later find
    // and value calls away from non-objects, where value would throw.
    const nlohmann::json params =
        req.contains("params") && req["params"].is_object() ? req["params"] : nlohmann::json::object();

    // The answer is queued while mu is still held. So it precedes any status event that a later
    // change sends to this peer, and no change falls between the answer and the subscription.
    if (method == "subscribe") {
      std::lock_guard lock(mu);
      peer->subscribed = true;
      return Answer(peer, id, ToJSON(state));
    }
    // loadAll lists configurations as an array with zero or one item, and load gives the single
    // configuration or null. Both carry the current state.
    if (method == "loadAll" || method == "load") {
      std::lock_guard lock(mu);
      nlohmann::json r = ToJSON(state);
      if (method == "loadAll") {
        r["configurations"] = nlohmann::json::array();
        if (tunnel_config) r["configurations"].push_back(ToJSON(*tunnel_config));
      } else {
        r["configuration"] = tunnel_config ? ToJSON(*tunnel_config) : nlohmann::json(nullptr);
      }
      return Answer(peer, id, r);
    }
    // The new configuration is kept only once it has been written to disk; otherwise the old one
    // is restored and the error is returned. A successful save moves kInvalid to kDisconnected.
    if (method == "save") {
      auto c = TunnelConfigurationFromJSON(params.value("configuration", nlohmann::json()));
      if (!c) return Answer(peer, id, base::Fail(c.error()));
      std::vector<std::shared_ptr<Peer>> subs;
      TunnelState now;
      base::Status st = base::Ok();
      {
        std::lock_guard lock(mu);
        auto old = tunnel_config;
        tunnel_config = *c;
        st = SavePreferences();
        if (!st) {
          tunnel_config = old;
        } else if (state.status == TunnelStatus::kInvalid) {
          subs = SetStateLocked(TunnelStatus::kDisconnected, state.connected_date);
        }
        now = state;
      }
      // The event is queued before the answer, so a client sees the new state before its save is
      // answered.
      Broadcast(subs, now);
      if (!st) return Answer(peer, id, base::Fail(st.error()));
      return Answer(peer, id, nlohmann::json::object());
    }
    if (method == "start") {
      std::optional<std::string> options;
      // Options reach the provider as compact JSON text. A value that is not an object, null
      // included, means no options.
      if (auto it = params.find("options"); it != params.end() && it->is_object()) options = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto st = StartTunnel(std::move(options));
      if (!st) return Answer(peer, id, base::Fail(st.error()));
      return Answer(peer, id, nlohmann::json::object());
    }
    if (method == "stop") {
      StopTunnel();
      return Answer(peer, id, nlohmann::json::object());
    }
    // Allowed only while connected. The provider answers later through the callback, so Dispatch
    // returns without answering; the peer is held weakly, and the reply is dropped if the
    // connection has ended. A missing reply is sent as null.
    if (method == "message") {
      if (State().status != TunnelStatus::kConnected) {
        return Answer(peer, id, base::Fail(MakeBrokerError(std::string(kBrokerErrorDomain), 1,
                                                           "the transparent proxy is not connected")));
      }
      auto it = params.find("data");
      if (it == params.end() || !it->is_string()) return Answer(peer, id, base::Fail("message without data"));
      std::weak_ptr<Peer> weak = peer;
      opts.tunnel->HandleAppMessage(it->get<std::string>(), [weak, id](std::optional<std::string> reply) {
        auto p = weak.lock();
        if (!p) return;
        p->Send({{"id", id},
                 {"result", {{"reply", reply ? nlohmann::json(*reply) : nlohmann::json(nullptr)}}}});
      });
      return;
    }
    if (method == "dnsLoad") {
      std::lock_guard lock(mu);
      // "running" tells a configuration saved as enabled from a provider that actually runs,
      // so a client asks again (and the start is tried again) when it does not.
      return Answer(peer, id, nlohmann::json{{"configuration", dns_config ? ToJSON(*dns_config) : nlohmann::json(nullptr)},
                                             {"running", dns_state == DNSState::kOn}});
    }
    // As with save, the file is written first and the old configuration is restored on failure.
    // The answer then waits for ApplyDNS, so a failed start reaches this caller as an error even
    // though the configuration stays saved.
    if (method == "dnsSave") {
      auto c = DNSProxyConfigurationFromJSON(params.value("configuration", nlohmann::json()));
      if (!c) return Answer(peer, id, base::Fail(c.error()));
      base::Status st = base::Ok();
      {
        std::lock_guard lock(mu);
        auto old = dns_config;
        dns_config = *c;
        st = SavePreferences();
        if (!st) dns_config = old;
      }
      if (!st) return Answer(peer, id, base::Fail(st.error()));
      std::weak_ptr<Peer> weak = peer;
      std::weak_ptr<Impl> self = weak_from_this();
      // Both references are weak, because the peer may disconnect and the broker may be destroyed
      // before a start completes.
      return ApplyDNS([weak, self, id](base::Status started) {
        auto p = weak.lock();
        auto s = self.lock();
        if (!p || !s) return;
        if (!started) return s->Answer(p, id, base::Fail(started.error()));
        s->Answer(p, id, nlohmann::json::object());
      });
    }
    Answer(peer, id, base::Fail(fmt::format("unknown method \"{}\"", method)));
  }

  // ---- connections ----

  bool Allowed(base::SocketConn& conn, std::string& why) {
    auto cred = peercred::Of(conn.Fd());
    if (!cred) {
      why = cred.error().Message();
      return false;
    }
    if (cred->uid == 0) return true;
    if (opts.client_group && cred->InGroup(*opts.client_group)) return true;
    if (opts.console_user) {
      if (auto u = opts.console_user(); u && *u == cred->uid) return true;
    }
    why = fmt::format("uid {} is neither root, the console user nor in the client group", cred->uid);
    return false;
  }

  // tasks is raised before the task starts, so the destructor cannot see zero while a task is
  // about to run. The lambda holds a shared reference that keeps Impl alive until the task ends,
  // and a failed start takes the count back.
  bool StartTask(std::function<void()> fn, std::string_view name) {
    {
      std::lock_guard lock(tasks_mu);
      ++tasks;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto st = base::Task::TryDetached(
        [self = shared_from_this(), fn = std::move(fn)] {
          fn();
          std::lock_guard lock(self->tasks_mu);
          --self->tasks;
          self->tasks_cv.notify_all();
        },
        base::kSmallStack, name);
    if (!st) {
      std::lock_guard lock(tasks_mu);
      --tasks;
      tasks_cv.notify_all();
      return false;
    }
    return true;
  }

  // The order is: check credentials, register within max_connections, start the writer, then read
  // frames until ReadFrame fails. At the end the peer is closed, which lets the writer return, and
  // then removed.
  void Serve(std::unique_ptr<base::SocketConn> c) {
    std::string why;
    if (!Allowed(*c, why)) {
      logging::Warn("Refusing a peer of the extension broker", {{"reason", why}});
      return;
    }
    auto peer = std::make_shared<Peer>();
    peer->conn = std::move(c);
    {
      std::lock_guard lock(mu);
      if (peers.size() >= opts.max_connections) {
        logging::Warn("Refusing a peer of the extension broker", {{"reason", "too many connections"}});
        return;
      }
      peers.insert(peer);
    }
    auto writer = [peer] {
      for (;;) {
        std::unique_lock lock(peer->mu);
        // Returns only when the peer is closed and nothing is left to write; items already queued
        // are written first.
        peer->cv.wait(lock, [&] { return peer->closed || !peer->out.empty(); });
        if (peer->out.empty()) return;
        auto j = std::move(peer->out.front());
        peer->out.pop_front();
        // Unlocks before writing so that Send can keep queuing while a write blocks.
        lock.unlock();
        // A peer that does not take a frame within 10 s fails the write and is closed, so it
        // cannot hold its writer for ever.
        peer->conn->SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        if (!WriteFrame(*peer->conn, j)) {
          peer->Close();
          return;
        }
      }
    };
    // If the writer cannot start, the peer is removed and gets no answer.
    if (!StartTask(writer, "ne-broker-write")) {
      std::lock_guard lock(mu);
      peers.erase(peer);
      return;
    }
    // Closes the connection when ctx is cancelled, so the blocking ReadFrame below returns while
    // the broker is being destroyed.
    base::CloseOnDone guard(ctx, *peer->conn);
    for (;;) {
      auto req = ReadFrame(*peer->conn);
      // Any ReadFrame failure, whether end of stream, a malformed frame or an oversized one, ends
      // this peer only.
      if (!req) break;
      Dispatch(peer, *req);
    }
    peer->Close();
    std::lock_guard lock(mu);
    peers.erase(peer);
  }

  // Runs on the accept task until ctx is cancelled or the listener is closed. Any other accept
  // error is logged, followed by a 1 s wait on ctx before trying again.
  void AcceptLoop() {
    base::RetryingAcceptor acceptor(*listener, [](const base::Error& e) {
      logging::Error("Unable to accept an extension broker connection", {e});
    });
    for (;;) {
      auto c = acceptor.Accept(ctx);
      if (ctx.Done()) return;
      if (!c) {
        if (base::Is(c.error(), base::ErrNetClosed())) return;
        logging::Error("Unable to accept an extension broker connection", {c.error()});
        ctx.WaitFor(std::chrono::seconds(1));
        continue;
      }
      // std::function needs a copyable callable, and a unique_ptr is not copyable, so the
      // connection travels inside a shared_ptr.
      auto shared = std::make_shared<std::unique_ptr<base::SocketConn>>(std::move(*c));
      // Captures a raw this pointer; StartTask's own shared reference keeps Impl alive for as long
      // as the task runs.
      if (!StartTask([this, shared] { Serve(std::move(*shared)); }, "ne-broker-peer")) {
        logging::Error("Unable to serve an extension broker connection");
      }
    }
  }
};

// Requires both providers and a preferences path. The state becomes kDisconnected only when a
// saved tunnel configuration was loaded; otherwise it keeps its default.
base::Result<std::unique_ptr<Broker>> Broker::Start(BrokerOptions opts) {
  if (opts.tunnel == nullptr || opts.dns == nullptr || opts.preferences_path.empty()) {
    return base::Fail("the extension broker needs its providers and a preferences path");
  }
  if (opts.socket_path.empty()) opts.socket_path = BrokerSocketPath();
  auto impl = std::make_shared<Impl>(std::move(opts));
  impl->LoadPreferences();
  if (impl->tunnel_config) impl->state.status = TunnelStatus::kDisconnected;

  std::error_code ec;
  std::filesystem::path path(impl->opts.socket_path);
  // Creation errors are ignored here, as is the unlink that follows when no socket was left
  // behind; ListenUnix then reports any real problem.
  std::filesystem::create_directories(path.parent_path(), ec);
  ::unlink(impl->opts.socket_path.c_str());
  auto l = base::ListenUnix(impl->opts.socket_path);
  if (!l) return base::Fail(base::Wrap(l.error(), "unable to listen for the extension broker"));
  impl->listener = std::move(*l);
  // The peer check is what counts; the file's mode keeps strangers from even connecting where
  // it can (the console user changes, so with it every local user may reach the peer check).
  if (impl->opts.console_user) {
    ::chmod(impl->opts.socket_path.c_str(), 0666);
  } else if (impl->opts.client_group) {
    // A uid of -1 leaves the owner unchanged and sets only the group.
    if (::chown(impl->opts.socket_path.c_str(), static_cast<uid_t>(-1), *impl->opts.client_group) != 0) {
      logging::Warn("Unable to give the extension broker's socket to the client group",
                    {{"path", impl->opts.socket_path}});
    }
    ::chmod(impl->opts.socket_path.c_str(), 0660);
  } else {
    ::chmod(impl->opts.socket_path.c_str(), 0600);
  }

  // What the saved configurations ask for: the tunnel by its on-demand rule, and the DNS proxy.
  bool on_demand = impl->tunnel_config && impl->tunnel_config->enabled && impl->tunnel_config->on_demand_enabled;
  // The on-demand start passes no options. If it fails, the failure is logged and the broker still
  // starts.
  if (on_demand) {
    auto st = impl->StartTunnel(std::nullopt);
    if (!st) logging::Error("Unable to start the transparent proxy on demand", {st.error()});
  }
  // Called without a callback, so a failed start is only logged and then retried on its schedule.
  impl->ApplyDNS(nullptr);

  // The accept task gets a raw pointer; the destructor joins it while impl_ still holds Impl.
  Impl* raw = impl.get();
  auto t = base::Task::TryStart([raw] { raw->AcceptLoop(); }, 0, "ne-broker");
  if (!t) return base::Fail(t.error());
  impl->accept_task = std::move(*t);
  return std::unique_ptr<Broker>(new Broker(std::move(impl)));
}

// Cancelling first ends accept waits and reader guards. Closing the listener and joining the
// accept task stops new Serve calls. Closing the peers wakes their writers, and the final wait
// covers every remaining task.
Broker::~Broker() {
  impl_->cancel();
  impl_->listener->Close();
  if (impl_->accept_task.Joinable()) impl_->accept_task.Join();
  std::vector<std::shared_ptr<Impl::Peer>> peers;
  {
    std::lock_guard lock(impl_->mu);
    // Peers are copied out so that Close, which takes each peer's lock and closes its socket, runs
    // without mu; Serve needs mu to remove its peer.
    peers.assign(impl_->peers.begin(), impl_->peers.end());
  }
  for (const auto& p : peers) p->Close();
  std::unique_lock lock(impl_->tasks_mu);
  // Each task holds a shared reference to Impl, so Impl stays alive until the last reader or
  // writer ends.
  impl_->tasks_cv.wait(lock, [this] { return impl_->tasks == 0; });
  ::unlink(impl_->opts.socket_path.c_str());
}

TunnelState Broker::State() { return impl_->State(); }

std::string Broker::SocketPath() const { return impl_->opts.socket_path; }

}  // namespace corvane::netext
