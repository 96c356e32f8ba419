// The session's pause switch, its running mode, and whether a token may run in mode "Proxy".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"

namespace corvane::token {
class IdentityToken;
}

namespace corvane::modes {

// The mode of a session: "Proxy" steers traffic through the gateway, "Discovery" only observes.
using RunningModeValue = std::string;
inline constexpr std::string_view RunningModeProxy = "Proxy";
inline constexpr std::string_view RunningModeDiscovery = "Discovery";

// One pause switch per session. Subscribers get a one-slot signal on each Set and read the
// state with Get; a signal does not promise a change.
class Pauser {
 public:
  Pauser() = default;
  Pauser(const Pauser&) = delete;
  Pauser& operator=(const Pauser&) = delete;

  // bypass false: a user pause or resume, or the organisation's forced pause; every subscriber
  // is signalled. bypass true: the automatic bypass or its release; only SubscribeAll queues.
  void Set(bool paused, bool bypass);
  bool Get() const { return paused_.load(); }
  // Signalled by changes with bypass false only.
  std::shared_ptr<base::Signal> Subscribe() { return Add(false); }
  // Signalled by every change.
  std::shared_ptr<base::Signal> SubscribeAll() { return Add(true); }

 private:
  struct PauseSub {
    std::shared_ptr<base::Signal> ch;
    bool all = false;
  };
  std::shared_ptr<base::Signal> Add(bool all);

  std::atomic<bool> paused_{false};
  std::vector<PauseSub> pause_subs_;
  std::mutex mu_;
};

std::unique_ptr<Pauser> NewPauser();

// False without a token or when its identity claims cannot be read; false when the first value
// of "@usertoken:type" is "Discovery" in any letter case; true otherwise.
bool IsTokenProxySupported(const token::IdentityToken* token);

}  // namespace corvane::modes
