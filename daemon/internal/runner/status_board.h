// The status the menu-bar client is shown: the latest code, message and component, the status
// configuration and the latest health check. Every change bumps a counter of its part, so a
// send clears only what it carried and a change made while a send was on its way goes with the
// next poll. Sends on the menu-bar channel go out one at a time, in the order they were made.
//
// Thread-safe. The board's lock is held for short work only, never across a write.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"

namespace corvane::daemon::runner {

class StatusBoard {
 public:
  explicit StatusBoard(bool service_mode);

  void Set(ipc::StatusCode code, std::string message, ipc::Component component);
  // Attaches the status configuration to the next status sent; clears message and component.
  void SetConfiguration(const ipc::Configuration& c);
  // Attaches a health check to the next status sent and keeps it as the latest; gives the
  // one it replaces.
  std::optional<ipc::HealthCheck> RecordHealth(const ipc::HealthCheck& rec);

  // The JSON of a poll: the pending changes, or the code alone when nothing changed;
  // "ProvideFullStatus" attaches `configuration` (the current status configuration). Marks
  // nothing as sent.
  base::Result<std::string> Poll(std::string_view request, const std::optional<ipc::Configuration>& configuration);
  // Answers a poll on the endpoint (which must be connected); on success clears what it carried.
  // `configuration` is read under the send order, so the answer shows the latest one.
  base::Status Send(const base::Context& ctx, ipc::Endpoint& endpoint, std::string_view request,
                    const std::function<std::optional<ipc::Configuration>()>& configuration);

  ipc::Status Current() const;

 private:
  struct Prepared {
    std::string json;
    uint64_t code_version, config_version, health_version;
  };
  base::Result<Prepared> Prepare(std::string_view request, const std::optional<ipc::Configuration>& configuration);

  mutable std::mutex mu_;
  ipc::Status status_;
  uint64_t code_version_ = 0;
  uint64_t config_version_ = 0;
  uint64_t health_version_ = 0;
  // Unlike the status's copy, this one survives a send.
  std::optional<ipc::HealthCheck> last_health_;
  std::mutex send_mu_;
};

}  // namespace corvane::daemon::runner
