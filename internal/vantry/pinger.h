// The pinger: reports the agent to the gateway as an Agent record posted to
// "/_pellory/agentping" at once, then every ping interval, again whenever the user pauses or
// resumes or the daemon core changes the status, and a last time with status "Stopped" when
// the session ends. Each result is published in the pinger's notifier.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/backend/agent.h"
#include "api/backend/agent_config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/task.h"
#include "internal/ipc/notifier.h"
#include "internal/modes/modes.h"
#include "internal/vantry/client.h"

namespace corvane::vantry {

// The result of one ping: the status it carried and its error (absent on success).
struct PingInfo {
  std::string status;
  std::string msg;  // left empty by the pinger
  std::optional<base::Error> err;
};

// A copy of the session's current agent configuration, or why there is none.
using ConfigFunc = std::function<base::Result<backend::AgentConfig>()>;

// The ping delay: a whole number of seconds from 0 to 59, drawn once per process, added to
// every interval of every pinger, so that agents started together do not ping together.
base::Duration PingDelay();

// The shortest interval between two pings; a configured interval below it is raised to it.
inline constexpr base::Duration kMinPingInterval = std::chrono::minutes(1);
// The longest; a longer one is lowered to it, so adding the delay and scheduling it on a clock
// stays far from the edge of the duration's range.
inline constexpr base::Duration kMaxPingInterval = base::kLongestWait;

// The configuration's "pingInterval", or the fallback when the configuration cannot be had or
// the interval does not parse (each with a warn line).
base::Duration GetInterval(const ConfigFunc& cfg, base::Duration fallback);

struct PingerOptions {
  // Ping intervals and times; the system clock when null.
  base::Clock* clock = nullptr;
  // The send rule's tries and pauses.
  RetryOptions retry;
  // Replaces PingDelay() (tests).
  std::optional<base::Duration> delay;
};

class Pinger {
 public:
  Pinger(std::string base_url, std::string username, std::string hostname, TokenFunc token, base::HttpClient client,
         ConfigFunc cfg, modes::Pauser* pauser, PingerOptions opts = {});
  // Ends the session's tasks if they still run, which sends the final ping.
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Each result, in the order the pings finish.
  ipc::Notifier<PingInfo> Notif;

  // Starts the ping loop and, with a pause switch, the pause task; returns at once.
  void Start(const base::Context& session);
  // Stores the status and message and pings at once in the caller's task; nothing when both
  // are what they were.
  base::Status SetStatus(const base::Context& ctx, std::string status, std::string msg);
  // Ends once the final "Stopped" ping has been sent and published.
  base::Context StopCtx() const { return stop_ctx_; }
  // One ping under the send rule.
  base::Status Send(const base::Context& ctx);

  // The record a ping would carry now (tests).
  backend::Agent BuildAgent();

 private:
  void Loop(base::Context session);
  void PauseLoop(base::Context session, std::shared_ptr<base::Signal> sub);
  void PingAndPublish(const base::Context& ctx, std::string_view failure_message);

  const std::string base_url_;
  const std::string username_;
  const std::string hostname_;
  const TokenFunc token_;
  const base::HttpClient client_;
  const ConfigFunc cfg_;
  modes::Pauser* const pauser_;
  PingerOptions opts_;
  base::Clock& clock_;
  const base::Clock::TimePoint start_;
  const base::Duration delay_;

  std::mutex mu_;  // guards the status and message, so every ping sends a matching pair
  std::string status_;
  std::string message_;

  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc end_stop_;
  base::CancelFunc end_tasks_;
  base::Task loop_task_;
  base::Task pause_task_;
};

}  // namespace corvane::vantry
