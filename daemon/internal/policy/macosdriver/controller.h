// Drives the network extension through the menu-bar client: sends it the configuration
// document over IPC and waits for the client's setup result.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/internal/policy/macosdriver/config.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/notifier.h"

namespace corvane::daemon::policy::macosdriver {

// Setup results the client answers with.
inline constexpr std::string_view kSetupSuccess = "ExtensionSetupSuccess";
inline constexpr std::string_view kSetupPendingApproval = "ExtensionSetupPendingApproval";
inline constexpr std::string_view kSetupUnsupported = "ExtensionSetupUnsupported";
inline constexpr std::string_view kSetupFailure = "ExtensionSetupFailure";
inline constexpr std::string_view kStopSuccess = "ExtensionStopSuccess";
inline constexpr std::string_view kStopFailure = "ExtensionStopFailure";

// The client answered a setup request with something other than success.
struct SetupError {
  std::string Message;
  std::string Error() const { return "network extension setup answered " + Message; }
};
base::Error MakeSetupError(std::string message);
const SetupError* AsSetupError(const base::Error& err);

// "no answer from the systray to the network extension setup request"
const base::Error& ErrNoAnswer();

// The programs of the agent, whose flows the extension never adopts: the running executable
// and, beside it in the same folder, the client and the helper, each only when it exists.
// A folder that others than root may write to gives no identities: a path there names no
// program of ours for certain.
struct SelfIdentities {
  std::vector<std::string> paths;
  std::vector<std::string> signing_ids;  // none: every program could claim any identifier
};
SelfIdentities ComputeSelfIdentities(const std::string& executable);

struct ControllerOptions {
  std::chrono::milliseconds answer_timeout{75000};
  std::chrono::milliseconds approval_pause{2000};
  // How often a request waiting for the systray checks whether it is connected again.
  std::chrono::milliseconds systray_check{500};
  base::Clock* clock = nullptr;  // the system clock when null
  // The running executable (tests); /proc/self/exe when empty.
  std::string executable;
  // Where the saved extension configuration lives; the data folder's file when empty.
  std::string saved_config;
};

class Controller {
 public:
  Controller(std::shared_ptr<ipc::Endpoint> systray, std::shared_ptr<ipc::Notifier<std::string>> wait,
             ControllerOptions opts = {});
  // Sends the document (with our self identities) and waits for success, three counted tries.
  base::Status Configure(const base::Context& ctx, Config cfg);
  // Deletes the saved configuration and asks for teardown, without waiting.
  base::Status Stop(const base::Context& ctx);

 private:
  base::Status Ask(const base::Context& ctx, const std::string& doc);

  std::shared_ptr<ipc::Endpoint> systray_;
  std::shared_ptr<ipc::Notifier<std::string>> wait_;
  ControllerOptions opts_;
  base::Clock& clock_;
};

}  // namespace corvane::daemon::policy::macosdriver
