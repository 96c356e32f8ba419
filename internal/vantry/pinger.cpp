/*
 * Builds Agent records from the pinger's status, its message and the session's configuration, and
 * posts them through SendPing. Start launches Loop, which pings at once and then on a timer set to
 * the configured interval plus the per-process delay. With a pause switch, Start also launches
 * PauseLoop, which pings on each pause signal. Both loops publish their results to Notif, while
 * SetStatus pings from the caller's task. The status and message are shared across these tasks
 * under mu_. When the session ends, Loop switches to Stopped, sends a final ping under stop_ctx_,
 * publishes it, and then cancels stop_ctx_ to release StopCtx waiters.
 */
#include "internal/vantry/pinger.h"

#include <algorithm>
#include <random>

#include "base/duration.h"
#include "base/select.h"
#include "internal/logging/log.h"
#include "pkgs/version/version.h"
#include "tessary/codec.h"

namespace corvane::vantry {

base::Duration PingDelay() {
  // A function-local static is initialised once per process, so every call and every pinger gets
  // the same draw.
  static const base::Duration delay = [] {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 59);
    return base::Duration(std::chrono::seconds(d(rd)));
  }();
  return delay;
}

base::Duration GetInterval(const ConfigFunc& cfg, base::Duration fallback) {
  // The configuration is read afresh on each call, so a changed pingInterval applies from the next
  // wait on.
  auto c = cfg();
  if (!c) {
    logging::Warn("Unable to get config; no change to interval", {{"interval", fallback}, c.error()});
    return fallback;
  }
  auto d = base::ParseDuration(c->PingInterval);
  if (!d) {
    logging::Warn("Unable to parse ping interval; no change to interval", {{"interval", fallback}, d.error()});
    return fallback;
  }
  // An interval of zero or below would ping without pause; one near the end of the range would
  // wrap once the delay is added.
  return std::clamp(*d, kMinPingInterval, kMaxPingInterval);
}

// start_ is read once here, so every ping of this pinger reports the construction time as its
// start; opts.delay, when set, replaces the random delay.
Pinger::Pinger(std::string base_url, std::string username, std::string hostname, TokenFunc token,
               base::HttpClient client, ConfigFunc cfg, modes::Pauser* pauser, PingerOptions opts)
    : base_url_(std::move(base_url)),
      username_(std::move(username)),
      hostname_(std::move(hostname)),
      token_(std::move(token)),
      client_(std::move(client)),
      cfg_(std::move(cfg)),
      pauser_(pauser),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      start_(clock_.Now()),
      delay_(opts.delay.value_or(PingDelay())),
      status_(backend::AgentStatusAlive) {
  // Not derived from the session: the final ping outlives it.
  std::tie(stop_ctx_, end_stop_) = base::WithCancel(base::Context::Background());
}

Pinger::~Pinger() {
  // Cancelling the task context ends Loop, which sends the Stopped ping with stop_ctx_ before the
  // Join below returns.
  if (end_tasks_) end_tasks_();
  if (pause_task_.Joinable()) pause_task_.Join();
  if (loop_task_.Joinable()) loop_task_.Join();
}

void Pinger::Start(const base::Context& session) {
  // A child of the session, so the destructor can end both tasks without ending the session
  // itself.
  auto [ctx, end] = base::WithCancel(session);
  end_tasks_ = end;
  loop_task_ = base::Task::Start([this, ctx] { Loop(ctx); }, 0, "pinger");
  if (pauser_) {
    // The subscription is made here in the caller's task, before the pause task runs.
    auto sub = pauser_->Subscribe();
    pause_task_ = base::Task::Start([this, ctx, sub] { PauseLoop(ctx, sub); }, 0, "pinger-pause");
  }
}

void Pinger::PingAndPublish(const base::Context& ctx, std::string_view failure_message) {
  auto st = Send(ctx);
  std::string status;
  std::string msg;
  {
    std::lock_guard lock(mu_);
    // Read after Send, so the values include any Alive/Paused switch BuildAgent made for this
    // ping.
    status = status_;
    msg = message_;
  }
  if (!st) logging::Error(failure_message, {{"status", status}, {"msg", msg}, st.error()});
  // The published msg stays empty; only the status and the error are reported.
  Notif.Set(PingInfo{status, "", st ? std::nullopt : std::optional<base::Error>(st.error())});
}

void Pinger::Loop(base::Context session) {
  // Read once per session. Example: with no configuration at start, first is 10 minutes, and every
  // later unreadable configuration falls back to those 10 minutes.
  const base::Duration first = GetInterval(cfg_, std::chrono::minutes(10));
  // Armed once each ping is out, so a ping that takes long never lets the next one fall due.
  std::optional<base::Timer> timer;
  for (;;) {
    // The first ping goes out before any wait.
    PingAndPublish(session, "Unable to send ping to backend");
    // Always against the first interval: a configuration that cannot be read brings back the
    // interval the session started with.
    const base::Duration next = GetInterval(cfg_, first) + delay_;
    if (timer) {
      timer->Reset(next);
    } else {
      timer.emplace(clock_, next);
    }
    // Index 1 is the session's done case.
    if (base::Select(base::RecvCase(timer->C()), base::DoneCase(session)) == 1) break;
  }
  timer->Stop();
  {
    std::lock_guard lock(mu_);
    // Set before Send: BuildAgent only switches between Alive and Paused, so Stopped is sent
    // unchanged.
    status_ = backend::AgentStatusStopped;
  }
  // stop_ctx_ is not cancelled yet, so this ping and its retries can run after the session has
  // ended.
  auto st = Send(stop_ctx_);
  if (!st) {
    logging::Error("Unable to send stop ping to backend", {st.error()});
  } else {
    logging::Info("Sent stop ping to backend");
  }
  Notif.Set(PingInfo{std::string(backend::AgentStatusStopped), "", st ? std::nullopt : std::optional<base::Error>(st.error())});
  // Cancelling only after Notif is set lets StopCtx waiters read the Stopped result.
  end_stop_();
}

void Pinger::PauseLoop(base::Context session, std::shared_ptr<base::Signal> sub) {
  for (;;) {
    // Each pause signal triggers one ping, and BuildAgent turns the pauser's state into Paused or
    // Alive.
    if (base::Select(base::RecvCase(sub->C()), base::DoneCase(session)) == 1) return;
    PingAndPublish(session, "Unable to send ping to backend");
  }
}

base::Status Pinger::SetStatus(const base::Context& ctx, std::string status, std::string msg) {
  {
    std::lock_guard lock(mu_);
    // An unchanged pair returns success without any request.
    if (status == status_ && msg == message_) return base::Ok();
    status_ = std::move(status);
    message_ = std::move(msg);
  }
  // Sent outside the lock, because BuildAgent takes mu_ again.
  return Send(ctx);
}

backend::Agent Pinger::BuildAgent() {
  std::string status;
  std::string msg;
  {
    std::lock_guard lock(mu_);
    // Only Alive and Paused are switched, so other statuses such as Error are sent as they are
    // even while paused; resuming also clears the message.
    if (pauser_ && status_ == backend::AgentStatusAlive && pauser_->Get()) {
      status_ = backend::AgentStatusPaused;
    } else if (pauser_ && status_ == backend::AgentStatusPaused && !pauser_->Get()) {
      status_ = backend::AgentStatusAlive;
      message_.clear();
    }
    status = status_;
    msg = message_;
  }
  logging::Debug("Sending ping", {{"status", status}, {"msg", msg}});
  backend::Agent agent = backend::NewAgent();
  agent.Principal = backend::NewPrincipal();
  agent.ManagedInterfaces = std::vector<std::string>{};
  agent.Hostname = hostname_;
  agent.CurrentVersion = version::Short();
  agent.Start = start_;
  agent.Ping = clock_.Now();
  agent.Status = status;
  agent.StatusMessage = msg;
  // Without a configuration, these fields stay as NewAgent set them.
  if (auto cfg = cfg_()) {
    agent.ManagedCAState = !cfg->ManagedCADisabled;
    agent.SystemProxyManagementState = !cfg->SystemProxyManagementDisabled;
    // The three fields reset below are left out of the body.
    backend::AgentConfig copy = cfg->DeepCopy();
    copy.ScanInstalledApps.reset();
    copy.TunnelProxyAuth.reset();
    copy.TunnelProxyHeaders.reset();
    agent.AgentConfig = std::move(copy);
  }
  return agent;
}

base::Status Pinger::Send(const base::Context& ctx) {
  backend::Agent agent = BuildAgent();
  auto body = tessary::Encode("application/json", agent);
  // An encoding failure ends the ping without any request.
  if (!body) return base::Fail(base::Errorf("unable to encode agent: {}", body.error()));
  return SendPing(ctx, username_, base_url_, token_, client_, tessary::ToString(*body), opts_.retry);
}

}  // namespace corvane::vantry
