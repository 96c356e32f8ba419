// The control library's state and operations behind its seven exported C functions: the
// call gate that lets one operation run at a time with bounded waits, the last-error buffer,
// activation and status, configure and stop, the DNS proxy configurator and the disconnect
// counter.
//
// The sequences are chains of answers from the extension's broker (platform/netext); their
// steps that talk to it start on the library's own serial queue, and go on wherever the
// answers arrive. The host needs no run loop of its own, and any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/netext/client.h"
#include "platform/sysext/sysext.h"

namespace corvane::extensioncontrol {

// What a status call reports.
enum class NEStatus : int32_t {
  kUnknown = 0,
  kNotInstalled = 1,
  kPendingApproval = 2,
  kActivated = 3,
  kRunning = 4,
};

struct Timeouts {
  std::chrono::milliseconds call{60000};           // the gate, and then the work, each
  std::chrono::milliseconds wait_budget{50000};    // configure and stop sequences
  std::chrono::milliseconds managed_stop{20000};   // stopping a managed configuration
};

enum class LogLevel { kNotice, kError };
using LogFunc = std::function<void(LogLevel, std::string_view)>;

// The library's log: the journal and corvane.dylib.log in the user's data folder, category
// "control", as the extension's own logs.
LogFunc FileLog();

// The library's errors, by their descriptions.
base::Error TimedOut(std::string_view what);
base::Error ProviderFailure(std::string text);
base::Error GateTimedOut(std::string_view op);
base::Error NoConfiguration();
base::Error NotRunning();
base::Error UndecodableConfig();
base::Error StopDidNotApply();

class Control {
 public:
  struct Options {
    std::shared_ptr<netext::Client> client;    // required
    std::shared_ptr<sysext::Manager> sysext;   // required
    Timeouts timeouts;
    LogFunc log;  // FileLog() when empty
  };
  explicit Control(Options opts);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int32_t Activate();
  int32_t Deactivate();
  int32_t Configure(const char* json);
  int32_t Stop();
  int32_t Status();
  // The library's own buffer; valid until 64 newer texts have been replaced after it.
  const char* LastError();
  int64_t ProxyDisconnects();

  // Runs work through the call gate as the operations do: work gets the completion that
  // ends the call and frees the gate.
  using Completion = std::function<void(std::optional<base::Error>)>;
  int32_t RunGated(std::string_view op, const std::function<void(Completion)>& work);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide instance behind the exported functions: the broker at its socket path,
// the extension's unit through systemctl.
Control& Default();

}  // namespace corvane::extensioncontrol
