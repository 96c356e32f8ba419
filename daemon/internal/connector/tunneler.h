// The tunnel supervisor: keeps at most one live tunnel client for the local proxy. It creates
// the client at start, replaces it when the tunnel closes, retries with a growing delay while
// the gateway cannot be reached, closes it while the agent is paused, hands renewed tokens to
// it, and serves the upstream dialer's requests for tunnel streams.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/task.h"
#include "pellib/tunnel/tunnel.h"

namespace corvane::daemon::connector {

// Makes a tunnel client with the supervisor's context and the current token.
using TunnelFactory =
    std::function<base::Result<std::shared_ptr<pellib::tunnel::Client>>(const base::Context& ctx, const std::string& token)>;

struct TunnelerOptions {
  // None when the tunnel is disabled: the supervisor is then inert.
  TunnelFactory new_client;
  std::function<std::string()> token_func;
  // The re-authentication test; its answer is not used here.
  std::function<bool(const base::Error&)> check_auth_func;
  // The session's pause switch.
  std::function<bool()> paused;
  base::Clock* clock = nullptr;  // the system clock when null
};

struct TunnelDial {
  std::unique_ptr<base::Conn> conn;
  std::optional<base::Error> err;
  bool used = false;  // false: no tunnel was usable, fall back to the gateway proxy
};

class Tunneler {
 public:
  explicit Tunneler(TunnelerOptions opts);
  // Ends the supervisor's tasks (they also end with the context given to Start).
  ~Tunneler();
  Tunneler(const Tunneler&) = delete;
  Tunneler& operator=(const Tunneler&) = delete;

  // Stores ctx, starts the supervisor task and makes the first connect in the caller's task.
  void Start(const base::Context& ctx);
  TunnelDial Dial(const base::Context& ctx, const std::string& addr);
  void Pause(bool paused);
  void RetryNow();
  base::Status UpdateToken(const base::Context& ctx);

  // Tasks the supervisor holds, running or not yet joined: the supervisor, the current
  // client's watch, and a watch whose client closed since the last connect.
  std::size_t HeldTasks() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvane::daemon::connector
