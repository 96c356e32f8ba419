// Joins one adopted TCP flow to a new connection to the daemon's shim on 127.0.0.1: connects,
// checks that the shim's end belongs to root, writes the flow preamble first, then copies bytes
// both ways until either side ends or fails, and tears everything down exactly once.
//
// The connection to the shim goes through the states of a system connection: preparing, then
// waiting while the shim refuses (tried again every retry interval), ready or failed. Waiting
// for longer than 2 s, or failing, counts as the shim being unreachable; becoming ready counts
// as reachable. The app finishing its sending half-closes the shim's side; the shim closing its
// side ends the splice.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/flowmetadata.h"
#include "extension/log/log.h"
#include "platform/steering/steering.h"

namespace corvane::extension {

inline constexpr std::chrono::milliseconds kWaitingTimeoutInterval{2000};

struct FlowSpliceOptions {
  // Who must own the shim's end of the connection: root, so that no user who binds the shim's
  // port while the daemon restarts is handed flows. nullopt skips the check (tests).
  std::optional<uid_t> shim_owner = 0;
  std::chrono::milliseconds waiting_timeout = kWaitingTimeoutInterval;
  // How often a refused connection is tried again while waiting.
  std::chrono::milliseconds retry_interval{250};
  base::Clock* clock = nullptr;  // the waiting timer (the system clock when null)
};

class FlowSplice : public std::enable_shared_from_this<FlowSplice> {
 public:
  static std::shared_ptr<FlowSplice> New(std::shared_ptr<steering::Flow> flow, uint16_t shim_port, std::string preamble,
                                         const FlowMetadata& metadata, log::Log log,
                                         std::function<void()> on_shim_reachable,
                                         std::function<void()> on_shim_unreachable, FlowSpliceOptions options = {});
  ~FlowSplice();

  // Set before Start: called once, with this splice, after its teardown.
  void SetOnTeardown(std::function<void(FlowSplice*)> fn) { on_teardown_ = std::move(fn); }
  void Start();

  const std::string& Description() const { return description_; }

 private:
  FlowSplice() = default;
  void Connect();
  void Waiting(const base::Error& err);
  void ArmWaitingTimeout(const base::Error& err);
  bool TakeWaitingTimer();
  void Ready(std::unique_ptr<base::Conn> shim);
  void Failed(const base::Error& err);
  void Teardown(const std::optional<base::Error>& err);

  std::shared_ptr<steering::Flow> flow_;
  uint16_t shim_port_ = 0;
  std::string preamble_;
  std::string description_;
  std::optional<log::Log> log_;
  std::function<void()> on_shim_reachable_;
  std::function<void()> on_shim_unreachable_;
  std::function<void(FlowSplice*)> on_teardown_;
  FlowSpliceOptions options_;
  base::Clock* clock_ = nullptr;

  // Ends the connection attempts at teardown.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  std::mutex mu_;
  bool closed_ = false;
  std::optional<uint64_t> waiting_timeout_;
  bool waiting_reported_ = false;
  std::shared_ptr<base::Conn> shim_;
};

}  // namespace corvane::extension
