/*
 * Implements Control, a blocking, gated API over an asynchronous tunnel broker client and a
 * system-extension manager. Activate, Deactivate, Stop, Status and a decoded Configure each take a
 * one-permit gate, start their work and wait up to Timeouts::call for it to answer. Broker calls
 * are posted to a single SerialQueue thread, and their callbacks chain: load the saved
 * transparent-proxy configuration, save it, reload it, start the tunnel or wait for its status,
 * then send a provider message. A successful configure or stop also drives a coalescing DNS-proxy
 * updater and the disconnect counter, which observes tunnel state for the current Manager.
 * Failures are logged and kept as C strings for LastError.
 */
#include "extension-control/control.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <vector>

#include "base/clock.h"
#include "base/jsondepth.h"
#include "base/task.h"
#include "base/utf8.h"
#include "extension/log/log.h"
#include "extension/log/supportfolder.h"
#include "extension/messages/messages.h"

namespace corvane::extensioncontrol {

using extension::messages::ExtensionConfig;
using extension::messages::Operation;
using extension::messages::ProviderRequest;
using extension::messages::ProviderResponse;
using netext::TunnelStatus;
using Completion = std::function<void(std::optional<base::Error>)>;

namespace {

// The description written into both the tunnel and the DNS proxy configurations.
constexpr std::string_view kLocalizedDescription = "Brantle AI Security";
// The server address written into both saved configurations.
constexpr std::string_view kServerAddress = "localhost";
// Texts handed out by LastError stay readable while this many newer ones are retired.
constexpr std::size_t kRetiredErrors = 64;

// Prints statuses as their numeric values, comma-separated in brackets; it is used only in log and
// error texts.
std::string StatusList(const std::vector<TunnelStatus>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<int>(list[i]));
  }
  return out + "]";
}

bool In(TunnelStatus s, const std::vector<TunnelStatus>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// True only for a BrokerError in the VPN domain with one of three configuration codes.
// ConfigureWork and StopWork take it to mean a configuration that cannot be saved and go on
// without saving.
bool IsManagedConfigurationError(const base::Error& e) {
  const auto* be = base::As<netext::BrokerError>(e);
  return be != nullptr && be->domain == netext::kVPNErrorDomain &&
         (be->code == netext::kVPNConfigurationInvalid || be->code == netext::kVPNConfigurationDisabled ||
          be->code == netext::kVPNConfigurationReadWriteFailed);
}

// The operations that talk to the broker start here, one at a time, in order.
class SerialQueue {
 public:
  // One thread runs posted functions in FIFO order. After Stop, Post drops its function, and Stop
  // discards queued functions without running them.
  SerialQueue() {
    task_ = base::Task::Start([this] { Run(); }, base::kSmallStack, "ne-control");
  }
  ~SerialQueue() { Stop(); }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // A second Stop finds the task no longer joinable and returns after the notify.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      q_.clear();
    }
    cv_.notify_one();
    if (task_.Joinable()) task_.Join();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        // The predicate covers spurious wakeups and a notify sent before the wait began; once
        // stopped_ is set, Run returns even if items remain.
        cv_.wait(lock, [this] { return stopped_ || !q_.empty(); });
        if (stopped_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // The function runs outside the lock, so it may Post further work without deadlocking.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stopped_ = false;
  base::Task task_;
};

}  // namespace

// Error texts built from the operation name, e.g. TimedOut("stop") gives "stop did not complete
// within the timeout".
base::Error TimedOut(std::string_view what) {
  return base::MakeError(std::string(what) + " did not complete within the timeout");
}
base::Error ProviderFailure(std::string text) { return base::MakeError(std::move(text)); }
base::Error GateTimedOut(std::string_view op) {
  return base::MakeError(std::string(op) + " could not start: an earlier call has not answered within the timeout");
}
base::Error NoConfiguration() { return base::MakeError("no transparent proxy configuration exists"); }
base::Error NotRunning() { return base::MakeError("the extension is not running"); }
base::Error UndecodableConfig() { return base::MakeError("the configuration supplied by the agent could not be decoded"); }
base::Error StopDidNotApply() { return base::MakeError("the configuration still reports enabled after stop"); }

// The default log, used when Options gives none; errors go to Error and every other level to
// Notice.
LogFunc FileLog() {
  // The extension's own kind of log: each line goes to the journal (subsystem corvane.proxy,
  // category control) as well as to the file.
  auto log = std::make_shared<extension::log::Log>(
      std::string(extension::log::kExtensionSubsystem), "control",
      std::make_shared<extension::log::LogFile>(extension::log::SupportFolder::User() + "/corvane.dylib.log"));
  return [log](LogLevel level, std::string_view message) {
    if (level == LogLevel::kError) return log->Error(message);
    log->Notice(message);
  };
}

// One loaded transparent-proxy configuration; every load gives a new object, as the platform
// does, so the disconnect counter can tell one configure's tunnel from the next.
struct Manager {
  netext::TunnelConfiguration config;
  bool existed = false;
};

// Callbacks hold shared_from_this or weak_from_this of this state, so it must be owned by a
// shared_ptr, as Control's constructor does.
struct Control::Impl : std::enable_shared_from_this<Control::Impl> {
  Timeouts t;
  LogFunc log;
  std::shared_ptr<sysext::Manager> sysext;
  std::shared_ptr<netext::Client> client;

  // One permit: at most one gated operation runs at a time, and a timed-out operation keeps the
  // permit until its completion arrives.
  std::counting_semaphore<1> gate{1};

  std::mutex error_mu;
  // A malloc'd copy of the latest error text, returned raw by LastError; it is null after a
  // success.
  char* last_error = nullptr;
  // Replaced texts are kept here, up to kRetiredErrors of them, so a pointer from LastError stays
  // valid for that many later replacements.
  std::deque<char*> retired;

  // The DNS proxy configurator.
  std::mutex dns_mu;
  bool dns_running = false;
  std::optional<bool> dns_wanted;

  // The disconnect counter.
  std::mutex dc_mu;
  std::optional<double> dc_connected;
  int64_t dc_count = 0;
  bool dc_drop_counted = false;
  std::shared_ptr<Manager> dc_manager;
  uint64_t dc_observer = 0;

  SerialQueue runloop;

  ~Impl() {
    std::lock_guard lock(error_mu);
    for (char* p : retired) std::free(p);
    std::free(last_error);
  }

  void Notice(std::string_view m) { log(LogLevel::kNotice, m); }
  void Error(std::string_view m) { log(LogLevel::kError, m); }

  // ---- last error ----

  void SetLastError(std::optional<std::string> text) {
    std::lock_guard lock(error_mu);
    if (last_error != nullptr) retired.push_back(last_error);
    last_error = nullptr;
    while (retired.size() > kRetiredErrors) {
      std::free(retired.front());
      retired.pop_front();
    }
    if (text && !text->empty()) {
      last_error = static_cast<char*>(std::malloc(text->size() + 1));
      if (last_error != nullptr) std::memcpy(last_error, text->c_str(), text->size() + 1);
    }
  }

  // Logs and records "<op>: <message>", or "unknown error" when there is no error. It returns 0,
  // the failure value of the 0/1 calls; Status uses -1 instead.
  int32_t Fail(std::string_view op, const std::optional<base::Error>& err) {
    const std::string description = err ? err->Message() : "unknown error";
    Error(fmt::format("{} failed: {}", op, description));
    SetLastError(fmt::format("{}: {}", op, description));
    return 0;
  }

  // ---- the call gate ----

  bool EnterGate(std::string_view op) {
    // Waits up to t.call for the operation holding the gate to finish, then records GateTimedOut.
    if (gate.try_acquire_for(t.call)) return true;
    Fail(op, GateTimedOut(op));
    return false;
  }

  // Shared by the waiting caller and the completion, which may run after RunBlocking has returned.
  struct Blocking {
    std::binary_semaphore done{0};
    std::mutex mu;
    bool answered = false;
    std::optional<base::Error> err;
  };

  // Returns 1 when work completes without error within t.call, and 0 otherwise. The gate is
  // released by the completion, not here: after a timeout it stays taken until the late completion
  // comes, and later calls wait in EnterGate meanwhile.
  int32_t RunBlocking(std::string_view op, const std::function<void(Completion)>& work) {
    if (!EnterGate(op)) return 0;
    auto b = std::make_shared<Blocking>();
    auto self = shared_from_this();
    std::string name(op);
    // The completion holds self, so the state outlives a completion that arrives after Control has
    // stopped waiting.
    Completion finish = [self, b, name](std::optional<base::Error> err) {
      {
        std::lock_guard lock(b->mu);
        if (b->answered) {
          // A second completion would free the gate for a sequence that still holds it.
          self->Error(fmt::format("{}: a second completion was ignored", name));
          return;
        }
        b->answered = true;
        b->err = std::move(err);
      }
      b->done.release();
      self->gate.release();
    };
    work(finish);
    // On timeout the result is 0; a later completion still releases the gate, but its error is
    // never read.
    if (!b->done.try_acquire_for(t.call)) return Fail(op, TimedOut(op));
    std::lock_guard lock(b->mu);
    if (b->answered && !b->err) {
      SetLastError(std::nullopt);
      return 1;
    }
    return Fail(op, b->err);
  }

  // ---- the platform's operations ----

  void OnRunLoop(std::function<void()> fn) { runloop.Post(std::move(fn)); }

  // The application's transparent-proxy configuration: the first saved one, or a new one.
  void LoadManager(std::function<void(std::shared_ptr<Manager>, bool, std::optional<base::Error>)> done) {
    // The broker call starts on the run-loop thread; its callback holds this, not a shared
    // reference.
    OnRunLoop([this, done] {
      Notice("loadAllFromPreferences: on run loop thread, invoking");
      client->Call("loadAll", nlohmann::json::object(), [this, done](base::Result<nlohmann::json> r) {
        if (!r) {
          Error("loadAllFromPreferences: returned error " + r.error().Message());
          done(nullptr, false, r.error());
          return;
        }
        // A missing member counts as none. Only the first configuration is used, and one that
        // fails to parse still marks existed, with default fields.
        const nlohmann::json configs = r->value("configurations", nlohmann::json::array());
        Notice(fmt::format("loadAllFromPreferences: returned {} manager(s)", configs.is_array() ? configs.size() : 0));
        auto m = std::make_shared<Manager>();
        if (configs.is_array() && !configs.empty()) {
          if (auto c = netext::TunnelConfigurationFromJSON(configs[0])) m->config = *c;
          m->existed = true;
        }
        // done gets a null manager only on a broker error; otherwise the manager is fresh, with
        // existed false when nothing was saved.
        done(m, m->existed, std::nullopt);
      });
    });
  }

  // Calls done exactly once: when the tunnel's status is one of `reach`, fails on one of
  // `failing`, or at the deadline.
  void WaitForStatus(std::vector<TunnelStatus> reach, std::vector<TunnelStatus> failing,
                     std::chrono::steady_clock::time_point deadline, Completion done) {
    // A status already in reach completes at once, without an observer or timer.
    const TunnelStatus now = client->State().status;
    if (In(now, reach)) return done(std::nullopt);
    Notice(fmt::format("waiting for the session to reach status {}, status={}", StatusList(reach),
                       static_cast<int>(now)));
    struct Wait {
      std::mutex mu;
      bool finished = false;
      uint64_t observer = 0;
    };
    auto w = std::make_shared<Wait>();
    auto client_ref = client;
    // Only the first of the observer, the immediate judge and the deadline timer completes the
    // wait; that call removes the observer and calls done.
    auto finish = std::make_shared<Completion>([w, client_ref, done](std::optional<base::Error> err) {
      uint64_t obs;
      {
        std::lock_guard lock(w->mu);
        if (w->finished) return;
        w->finished = true;
        obs = w->observer;
        w->observer = 0;
      }
      if (obs != 0) client_ref->RemoveObserver(obs);
      done(std::move(err));
    });
    const std::string reach_text = StatusList(reach);
    auto judge = [reach, failing, reach_text, finish](TunnelStatus s) {
      if (In(s, reach)) {
        (*finish)(std::nullopt);
      } else if (In(s, failing)) {
        (*finish)(ProviderFailure(
            fmt::format("session reached status {} instead of {}", static_cast<int>(s), reach_text)));
      }
    };
    // If the observer finished the wait before its id was stored, finish saw id 0 and did not
    // remove it, so it is removed here.
    uint64_t obs = client->AddObserver([judge](const netext::TunnelState& s) { judge(s.status); });
    {
      std::unique_lock lock(w->mu);
      if (w->finished) {
        lock.unlock();
        client->RemoveObserver(obs);
        return;
      }
      w->observer = obs;
    }
    // A change that came before the observer was in place is judged now.
    judge(client->State().status);
    // The timer holds only a weak reference, so it keeps nothing alive; once the state is gone it
    // does nothing and done is not called.
    std::weak_ptr<Impl> weak = weak_from_this();
    // A deadline already passed gives a zero delay, so the timer fires at once.
    auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    base::SystemClock().Schedule(std::chrono::duration_cast<base::Duration>(left), [weak, finish, reach_text] {
      if (auto self = weak.lock()) {
        (*finish)(TimedOut("waiting for the session to reach status " + reach_text));
      }
    });
  }

  // Sends one provider message and reads its reply.
  void SendRequest(Operation op, const std::optional<ExtensionConfig>& config, Completion done) {
    // The request is encoded on the caller's thread; only the broker call is posted.
    std::string data = ProviderRequest{op, config}.Encode();
    std::string name(extension::messages::OperationText(op));
    OnRunLoop([this, data, name, done] {
      client->Call("message", {{"data", data}}, [name, done](base::Result<nlohmann::json> r) {
        if (!r) return done(r.error());
        auto reply = r->find("reply");
        // A missing or non-string reply, or one that does not decode, is reported as the extension
        // not running.
        if (reply == r->end() || !reply->is_string()) return done(NotRunning());
        auto resp = ProviderResponse::Decode(reply->get<std::string>());
        if (!resp) return done(NotRunning());
        if (resp->ok) return done(std::nullopt);
        // The provider's detail text is used when given; otherwise "<operation> failed".
        done(ProviderFailure(resp->detail ? *resp->detail : name + " failed"));
      });
    });
  }

  // ---- configure ----

  void StartOrReconfigure(std::shared_ptr<Manager> m, std::shared_ptr<ExtensionConfig> cfg,
                          std::shared_ptr<nlohmann::json> options, std::chrono::steady_clock::time_point deadline,
                          Completion done) {
    // Down (invalid or disconnected) starts the tunnel and waits for Connected before configuring;
    // connected configures at once. Any other status waits until it settles and then re-runs with
    // the same deadline, which bounds the repeats.
    const TunnelStatus status = client->State().status;
    if (status == TunnelStatus::kInvalid || status == TunnelStatus::kDisconnected) {
      OnRunLoop([this, m, cfg, options, deadline, done] {
        Notice("startVPNTunnel: calling");
        client->Call("start", {{"options", *options}}, [this, cfg, deadline, done](base::Result<nlohmann::json> r) {
          if (!r) {
            Error("startVPNTunnel: threw " + r.error().Message());
            return done(r.error());
          }
          Notice("startVPNTunnel: returned, waiting for connection.status to confirm the provider is actually up");
          // After start, reaching disconnected or invalid instead of connected fails the
          // configure.
          WaitForStatus({TunnelStatus::kConnected}, {TunnelStatus::kDisconnected, TunnelStatus::kInvalid}, deadline,
                        [this, cfg, done](std::optional<base::Error> err) {
                          if (err) return done(err);
                          Notice("sendProviderMessage: calling (connected)");
                          SendRequest(Operation::kConfigure, *cfg, done);
                        });
        });
      });
      return;
    }
    if (status == TunnelStatus::kConnected) {
      Notice("sendProviderMessage: calling (already connected)");
      SendRequest(Operation::kConfigure, *cfg, done);
      return;
    }
    Notice(fmt::format("session is changing (status {}), waiting for it to settle", static_cast<int>(status)));
    WaitForStatus({TunnelStatus::kConnected, TunnelStatus::kDisconnected, TunnelStatus::kInvalid}, {}, deadline,
                  [this, m, cfg, options, deadline, done](std::optional<base::Error> err) {
                    if (err) return done(err);
                    StartOrReconfigure(m, cfg, options, deadline, done);
                  });
  }

  void ConfigureWork(std::shared_ptr<ExtensionConfig> cfg, std::shared_ptr<nlohmann::json> options,
                     Completion finish) {
    // One deadline covers every wait in this configure, including settling and the connect after
    // start.
    const auto deadline = std::chrono::steady_clock::now() + t.wait_budget;
    const bool dns_proxy = cfg->dnsProxy.value_or(false);
    // The DNS proxy follows the configuration only after a successful configure.
    Completion done = [this, dns_proxy, finish](std::optional<base::Error> err) {
      if (!err) SetDNSProxy(dns_proxy);
      finish(std::move(err));
    };
    Notice("loadAllFromPreferences: calling");
    LoadManager([this, cfg, options, deadline, done](std::shared_ptr<Manager> m, bool, std::optional<base::Error> err) {
      if (!m) return done(err ? *err : NoConfiguration());
      // On success, the disconnect counter starts watching this manager.
      Completion done2 = [this, m, done](std::optional<base::Error> e) {
        if (!e) Watch(m);
        done(std::move(e));
      };
      // These fields overwrite whatever the loaded configuration had, so each save enables the
      // tunnel with one on-demand rule.
      m->config.provider_bundle_identifier = std::string(netext::kProviderBundleIdentifier);
      m->config.server_address = std::string(kServerAddress);
      m->config.localized_description = std::string(kLocalizedDescription);
      m->config.enabled = true;
      m->config.on_demand_enabled = true;
      m->config.on_demand_rules = {netext::OnDemandRule{}};
      Notice("saveToPreferences: calling");
      OnRunLoop([this, m, cfg, options, deadline, done2] {
        client->Call("save", {{"configuration", netext::ToJSON(m->config)}},
                     [this, m, cfg, options, deadline, done2](base::Result<nlohmann::json> r) {
                       // A managed configuration skips both save and reload and goes straight to
                       // start or reconfigure.
                       if (!r && IsManagedConfigurationError(r.error())) {
                         Notice("saveToPreferences: configuration is managed \u2014 skipping save");
                         return StartOrReconfigure(m, cfg, options, deadline, done2);
                       }
                       if (!r) {
                         Error("saveToPreferences: returned error " + r.error().Message());
                         return done2(r.error());
                       }
                       Notice("saveToPreferences: returned ok");
                       Notice("loadFromPreferences: calling");
                       Reload(m, [this, m, cfg, options, deadline, done2](std::optional<base::Error> e) {
                         if (e) return done2(e);
                         Notice(fmt::format("loadFromPreferences: returned ok, connection.status={}",
                                            static_cast<int>(client->State().status)));
                         StartOrReconfigure(m, cfg, options, deadline, done2);
                       });
                     });
      });
    });
  }

  // Reads the manager's configuration back from the saved preferences.
  void Reload(std::shared_ptr<Manager> m, Completion done) {
    OnRunLoop([this, m, done] {
      client->Call("load", nlohmann::json::object(), [this, m, done](base::Result<nlohmann::json> r) {
        if (!r) {
          Error("loadFromPreferences: returned error " + r.error().Message());
          return done(r.error());
        }
        if (auto c = r->find("configuration"); c != r->end() && c->is_object()) {
          if (auto parsed = netext::TunnelConfigurationFromJSON(*c)) m->config = *parsed;
        }
        done(std::nullopt);
      });
    });
  }

  // Returns 1 or 0, with the reason in LastError. Invalid UTF-8 is repaired before any check. A
  // null pointer, excess depth or a failed decode fails without taking the gate.
  int32_t Configure(const char* json) {
    if (json == nullptr) return Fail("configure", UndecodableConfig());
    std::string text;
    base::AppendRepairedUtf8(text, json);
    // The document travels whole as the tunnel's start options; one nested deeper than a frame
    // may carry would overflow the stack that copies it, and the broker would refuse it.
    if (base::JsonNestingDepth(text) > netext::kMaxFrameDepth) {
      return Fail("configure", base::Errorf("the configuration nests deeper than {} levels", netext::kMaxFrameDepth));
    }
    // The extension's own decoder, so a document the library accepts is one the extension takes.
    auto cfg = ExtensionConfig::Decode(text);
    if (!cfg) return Fail("configure", cfg.error());
    // Stop takes the gate itself, so it is called before RunBlocking; taking the single permit
    // twice would fail with GateTimedOut.
    if (cfg->IsTeardown()) return Stop();
    // The whole document, unknown members included, is the tunnel's start options; having
    // decoded, it is a JSON object.
    auto options = std::make_shared<nlohmann::json>(nlohmann::json::parse(text, nullptr, false));
    auto shared = std::make_shared<ExtensionConfig>(std::move(*cfg));
    return RunBlocking("configure", [this, shared, options](Completion finish) {
      ConfigureWork(shared, options, std::move(finish));
    });
  }

  // ---- stop ----

  void StopWork(Completion finish) {
    // The watch stops first, so the tunnel's own shutdown is not counted as a drop; on failure the
    // previous manager is watched again.
    const auto deadline = std::chrono::steady_clock::now() + t.wait_budget;
    std::shared_ptr<Manager> previous = StopWatch();
    Completion done = [this, previous, finish](std::optional<base::Error> err) {
      if (err) {
        if (previous) Watch(previous);
      } else {
        SetDNSProxy(false);
      }
      finish(std::move(err));
    };
    Notice("loadAllFromPreferences: calling");
    LoadManager([this, deadline, done](std::shared_ptr<Manager> m, bool existed, std::optional<base::Error> err) {
      if (!m) return done(err ? *err : NoConfiguration());
      // With nothing saved, stop succeeds without touching the broker.
      if (!existed) return done(std::nullopt);  // nothing was ever saved: nothing to stop
      OnRunLoop([this, m, deadline, done] {
        m->config.enabled = false;
        m->config.on_demand_enabled = false;
        Notice("saveToPreferences: calling");
        client->Call("save", {{"configuration", netext::ToJSON(m->config)}},
                     [this, m, deadline, done](base::Result<nlohmann::json> r) {
                       if (r) {
                         Notice("saveToPreferences: returned ok");
                         // The stop call's result is ignored; success is judged from the reloaded
                         // enabled flag below.
                         client->Call("stop", nlohmann::json::object(), [](base::Result<nlohmann::json>) {});
                         Notice("loadFromPreferences: calling");
                         Reload(m, [this, m, done](std::optional<base::Error> e) {
                           if (e) return done(e);
                           Notice(fmt::format("after stop: isEnabled={}, status={}", m->config.enabled ? "true" : "false",
                                              static_cast<int>(client->State().status)));
                           done(m->config.enabled ? std::optional<base::Error>(StopDidNotApply()) : std::nullopt);
                         });
                         return;
                       }
                       if (IsManagedConfigurationError(r.error())) return StopManaged(m, deadline, done);
                       Error("saveToPreferences: returned error " + r.error().Message());
                       done(r.error());
                     });
      });
    });
  }

  // A configuration a profile manages cannot be saved: ask the running provider to stop.
  void StopManaged(std::shared_ptr<Manager> m, std::chrono::steady_clock::time_point deadline, Completion done) {
    // A tunnel that is down or going down needs no stop, and the call succeeds.
    const TunnelStatus s = client->State().status;
    if (s == TunnelStatus::kInvalid || s == TunnelStatus::kDisconnected || s == TunnelStatus::kDisconnecting) {
      Notice(fmt::format("saveToPreferences: configuration is managed and the session is down (status {}) \u2014 "
                         "nothing to stop",
                         static_cast<int>(s)));
      return done(std::nullopt);
    }
    Notice("saveToPreferences: configuration is managed \u2014 asking the provider to stop steering");
    // The wait ends at the earlier of the overall deadline and managed_stop from now.
    auto limit = std::min(deadline, std::chrono::steady_clock::now() + t.managed_stop);
    WaitForStatus({TunnelStatus::kConnected, TunnelStatus::kDisconnected, TunnelStatus::kInvalid}, {}, limit,
                  [this, m, done](std::optional<base::Error> err) {
                    if (err) return done(err);
                    // Once the status has settled, only a connected tunnel is asked to stop;
                    // settling into down counts as success.
                    if (client->State().status != TunnelStatus::kConnected) {
                      Notice("session went down while starting \u2014 nothing to stop");
                      return done(std::nullopt);
                    }
                    SendRequest(Operation::kStop, std::nullopt, done);
                  });
  }

  int32_t Stop() {
    return RunBlocking("stop", [this](Completion finish) { StopWork(std::move(finish)); });
  }

  // ---- activation and status ----

  int32_t Request(std::string_view op, bool activate) {
    return RunBlocking(op, [this, activate](Completion finish) {
      auto self = shared_from_this();
      auto st = base::Task::TryDetached([self, activate, finish] {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), self->t.call * 2);
        base::CancelOnExit guard(cancel);
        auto r = activate ? self->sysext->Activate(ctx, netext::kProviderBundleIdentifier)
                          : self->sysext->Deactivate(ctx, netext::kProviderBundleIdentifier);
        finish(r ? std::nullopt : std::optional<base::Error>(r.error()));
      });
      if (!st) finish(st.error());
    });
  }

  // Returns -1 on failure, otherwise an NEStatus value. The gate is released here on every path,
  // so a detached query that has not answered does not hold it.
  int32_t Status() {
    if (!EnterGate("status")) return -1;
    struct Slots {
      std::binary_semaphore done{0};
      std::mutex mu;
      std::optional<base::Error> err;
      NEStatus status = NEStatus::kUnknown;
    };
    auto slots = std::make_shared<Slots>();
    auto self = shared_from_this();
    auto started = base::Task::TryDetached([self, slots] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), self->t.call * 2);
      base::CancelOnExit guard(cancel);
      auto props = self->sysext->Properties(ctx, netext::kProviderBundleIdentifier);
      // A failed query is treated as an empty list, and its error is stored below, so the call
      // fails.
      std::vector<sysext::ExtensionProperties> list = props ? *props : std::vector<sysext::ExtensionProperties>{};
      std::vector<sysext::ExtensionProperties> ours;
      for (const auto& p : list) {
        if (p.bundle_identifier == netext::kProviderBundleIdentifier) ours.push_back(p);
      }
      // When no entry carries the provider's identifier, every listed entry is considered.
      if (ours.empty()) ours = list;
      std::erase_if(ours, [](const auto& p) { return p.uninstalling; });
      NEStatus s = NEStatus::kNotInstalled;
      // Activated wins over pending approval, which wins over not installed; entries being
      // uninstalled were dropped above.
      if (std::any_of(ours.begin(), ours.end(), [](const auto& p) { return p.enabled && !p.awaiting_user_approval; })) {
        s = NEStatus::kActivated;
      } else if (std::any_of(ours.begin(), ours.end(), [](const auto& p) { return p.awaiting_user_approval; })) {
        s = NEStatus::kPendingApproval;
      }
      {
        // Only the first answer counts, and only while the call still waits for it.
        std::lock_guard lock(slots->mu);
        if (!props) slots->err = props.error();
        slots->status = s;
      }
      slots->done.release();
    });
    int32_t result = -1;
    if (!started) {
      Fail("status", started.error());
    } else if (!slots->done.try_acquire_for(t.call)) {
      Fail("status", TimedOut("status"));
    } else {
      std::optional<base::Error> err;
      NEStatus s;
      {
        std::lock_guard lock(slots->mu);
        err = slots->err;
        s = slots->status;
      }
      if (err) {
        Fail("status", err);
      } else {
        // A TunnelCheck that does not answer leaves the status activated; it runs while the gate
        // is still held.
        if (s == NEStatus::kActivated) s = TunnelCheck();
        SetLastError(std::nullopt);
        Notice(fmt::format("status: {}", static_cast<int>(s)));
        result = static_cast<int32_t>(s);
      }
    }
    gate.release();
    return result;
  }

  // Running when the saved configuration's tunnel is connected; activated otherwise, also
  // when the check does not answer in time.
  NEStatus TunnelCheck() {
    struct Check {
      std::binary_semaphore done{0};
      std::atomic<bool> connected{false};
    };
    // Shared, so a LoadManager answer that comes after the wait has given up writes into memory
    // that is still held.
    auto c = std::make_shared<Check>();
    Notice("loadAllFromPreferences: calling");
    LoadManager([this, c](std::shared_ptr<Manager> m, bool existed, std::optional<base::Error>) {
      if (m && existed && client->State().status == TunnelStatus::kConnected) c->connected = true;
      c->done.release();
    });
    if (c->done.try_acquire_for(t.call) && c->connected) return NEStatus::kRunning;
    return NEStatus::kActivated;
  }

  // ---- the DNS proxy configuration ----

  void SetDNSProxy(bool enabled) {
    // Only the latest wanted value is applied, and dns_running lets one chain run at a time. For
    // example, true then false while true is being applied: the second call only records false,
    // and NextDNS applies it when the first ends.
    bool was_running;
    {
      std::lock_guard lock(dns_mu);
      dns_wanted = enabled;
      was_running = dns_running;
      dns_running = true;
    }
    if (!was_running) NextDNS();
  }

  void NextDNS() {
    bool enabled;
    {
      std::lock_guard lock(dns_mu);
      if (!dns_wanted) {
        dns_running = false;
        return;
      }
      enabled = *dns_wanted;
      dns_wanted.reset();
    }
    // ApplyDNS runs on the run loop and then calls NextDNS, which picks up any value set meanwhile
    // or ends the chain.
    OnRunLoop([this, enabled] { ApplyDNS(enabled, [this] { NextDNS(); }); });
  }

  void ApplyDNS(bool enabled, std::function<void()> done) {
    client->Call("dnsLoad", nlohmann::json::object(), [this, enabled, done](base::Result<nlohmann::json> r) {
      if (!r) {
        Error("dns proxy loadFromPreferences: returned error " + r.error().Message());
        return done();
      }
      netext::DNSProxyConfiguration c;
      if (auto it = r->find("configuration"); it != r->end() && it->is_object()) {
        if (auto parsed = netext::DNSProxyConfigurationFromJSON(*it)) c = *parsed;
      }
      // Saved as enabled is not enough while the provider does not run (its start failed):
      // saving again makes the service try the start again.
      auto rit = r->find("running");
      // A missing or non-boolean "running" counts as running.
      const bool running = rit == r->end() || !rit->is_boolean() || rit->get<bool>();
      const bool ours = c.enabled && c.provider_bundle_identifier == netext::kProviderBundleIdentifier && running;
      // Nothing is saved when the wanted state already holds; a saved but not running provider is
      // saved again, so the service retries its start.
      if (enabled == ours) return done();
      c.provider_bundle_identifier = std::string(netext::kProviderBundleIdentifier);
      c.server_address = std::string(kServerAddress);
      c.localized_description = std::string(kLocalizedDescription);
      c.enabled = enabled;
      OnRunLoop([this, c, enabled, done] {
        client->Call("dnsSave", {{"configuration", netext::ToJSON(c)}},
                     [this, enabled, done](base::Result<nlohmann::json> r2) {
                       if (!r2) {
                         Error("dns proxy saveToPreferences: returned error " + r2.error().Message());
                       } else {
                         Notice(fmt::format("dns proxy enabled={}", enabled ? "true" : "false"));
                       }
                       done();
                     });
      });
    });
  }

  // ---- the disconnect counter ----

  void Watch(const std::shared_ptr<Manager>& m) {
    // Watching the same manager again changes nothing. A new manager takes the current connected
    // date as its baseline, and the old observer is removed outside the lock.
    uint64_t old;
    {
      std::lock_guard lock(dc_mu);
      if (dc_manager == m) return;
      old = dc_observer;
      dc_manager = m;
      const auto s = client->State();
      dc_connected = s.status == TunnelStatus::kConnected || s.status == TunnelStatus::kReasserting
                         ? s.connected_date
                         : std::nullopt;
      dc_drop_counted = false;
      std::weak_ptr<Manager> weak = m;
      // The observer holds the manager weakly; once it is replaced or StopWatch runs, Changed
      // ignores its calls because dc_manager no longer matches.
      dc_observer = client->AddObserver([this, weak](const netext::TunnelState& s) {
        auto mgr = weak.lock();
        if (!mgr) return;
        const bool up = s.status == TunnelStatus::kConnected || s.status == TunnelStatus::kReasserting;
        Changed(mgr, s.status, up ? s.connected_date : std::nullopt);
      });
    }
    if (old != 0) client->RemoveObserver(old);
  }

  // Returns the manager that was watched, or null, so StopWork can restore it if stop fails.
  std::shared_ptr<Manager> StopWatch() {
    std::shared_ptr<Manager> m;
    uint64_t obs;
    {
      std::lock_guard lock(dc_mu);
      m = std::move(dc_manager);
      dc_manager.reset();
      obs = dc_observer;
      dc_observer = 0;
    }
    if (obs != 0) client->RemoveObserver(obs);
    return m;
  }

  // Each loss of a connection counts once. For example, with baseline date 100, Disconnecting
  // counts one drop and sets the flag, and later down statuses add nothing. Connected with date
  // 200 then sets the baseline to 200 and clears the flag; a Connected with date 300 straight
  // after 200 counts one more.
  void Changed(const std::shared_ptr<Manager>& m, TunnelStatus status, std::optional<double> connected) {
    std::lock_guard lock(dc_mu);
    if (!dc_manager || dc_manager != m) return;
    if (status == TunnelStatus::kReasserting) return;
    if (status == TunnelStatus::kConnected) {
      if (!connected || connected == dc_connected) {
        dc_drop_counted = false;
        return;
      }
      // A new connection: the tunnel went down and came back without a status between.
      if (dc_connected && !dc_drop_counted) RecordDrop();
      dc_connected = connected;
      dc_drop_counted = false;
      return;
    }
    if (dc_connected && !dc_drop_counted) {
      RecordDrop();
      dc_drop_counted = true;
    }
  }

  // Called only from Changed, with dc_mu held.
  void RecordDrop() {
    ++dc_count;
    Error(fmt::format("transparent proxy disconnected unexpectedly (total {})", dc_count));
  }

  int64_t Disconnects() {
    std::lock_guard lock(dc_mu);
    return dc_count;
  }
};

// Without a log in Options, FileLog is used; sysext and client are taken as given.
Control::Control(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->t = opts.timeouts;
  impl_->log = opts.log ? std::move(opts.log) : FileLog();
  impl_->sysext = std::move(opts.sysext);
  impl_->client = std::move(opts.client);
}

// Observer removal, then the queue, then the client: after this no callback reaches the state,
// though closures that hold it may outlive Control.
Control::~Control() {
  // Quiet everything that could still call into the state, then let it go.
  impl_->StopWatch();
  impl_->runloop.Stop();
  impl_->client->Close();
}

int32_t Control::Activate() { return impl_->Request("activate", true); }
int32_t Control::Deactivate() { return impl_->Request("deactivate", false); }
int32_t Control::Configure(const char* json) { return impl_->Configure(json); }
int32_t Control::Stop() { return impl_->Stop(); }
int32_t Control::Status() { return impl_->Status(); }

// The pointer stays valid for kRetiredErrors later replacements or until Control is destroyed; it
// is null when the last gated call succeeded.
const char* Control::LastError() {
  std::lock_guard lock(impl_->error_mu);
  return impl_->last_error;
}

int64_t Control::ProxyDisconnects() { return impl_->Disconnects(); }

// Runs caller-supplied work under the same gate and timeout as the built-in operations.
int32_t Control::RunGated(std::string_view op, const std::function<void(Completion)>& work) {
  return impl_->RunBlocking(op, work);
}

Control& Default() {
  // Built once, thread-safely, on first use and never deleted, so its destructor does not run at
  // exit.
  static Control* control = [] {
    Control::Options o;
    o.client = std::make_shared<netext::Client>(netext::BrokerSocketPath());
    o.sysext = sysext::NewSystemd(sysext::UnitName());
    return new Control(std::move(o));
  }();
  return *control;
}

}  // namespace corvane::extensioncontrol
