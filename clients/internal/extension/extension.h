// The client's side of the network extension: the daemon sends the extension configuration
// document, and the client carries it out through the control library (libcorvanene), which it
// loads from beside its own executable at the first need and keeps for the life of the process.
// Each request is answered with one result word; while the extension is set up, the library's
// disconnect counter is polled and every increase is reported to the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "internal/ipc/ipc.h"

namespace corvane::clients::extension {

// Every failure to locate, open or bind the library wraps this:
// "network extension control library not loaded".
const base::Error& ErrLibrary();

// The library's file, in the "lib" folder beside the executable's folder or beside the
// executable itself.
inline constexpr std::string_view kLibraryName = "libcorvanene.so";

// Answers to the daemon (the payload of MsgExtensionSetup).
inline constexpr std::string_view kSetupSuccess = "ExtensionSetupSuccess";
inline constexpr std::string_view kSetupFailure = "ExtensionSetupFailure";
inline constexpr std::string_view kSetupUnsupported = "ExtensionSetupUnsupported";
inline constexpr std::string_view kSetupPendingApproval = "ExtensionSetupPendingApproval";
inline constexpr std::string_view kStopSuccess = "ExtensionStopSuccess";
inline constexpr std::string_view kStopFailure = "ExtensionStopFailure";

// What CorvaneNEStatus reports.
enum ExtensionStatus : int32_t {
  kNotInstalled = 1,
  kPendingApproval = 2,
  kActivated = 3,
  kRunning = 4,
};
// "not-installed", "pending-approval", "activated", "running", else "unknown".
std::string_view StatusText(int32_t status);

// Where the library is: "<exe dir>/../lib/<name>", else "<exe dir>/<name>", the first whose
// status can be read.
base::Result<std::string> DylibPath(std::string executable);

// A stop request is a JSON document whose "shimPort" is absent, null or 0. A document that is
// not JSON, or whose "shimPort" is not a number from 0 to 65535, asks for a setup.
bool IsStopRequest(std::string_view doc);

struct Options {
  // The running executable; /proc/self/exe when empty.
  std::string executable;
  base::Clock* clock = nullptr;
  // Between two reads of the disconnect counter.
  base::Duration watch_period = std::chrono::seconds(2);
  // The least time between two activations while the extension is not installed.
  base::Duration activation_throttle = std::chrono::seconds(300);
};

class Controller {
 public:
  explicit Controller(Options opts = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Result<int32_t> Status();
  base::Status Activate();
  base::Status Configure(std::string_view doc);
  base::Status Stop();
  base::Status Deactivate();
  base::Result<int64_t> Disconnects();

  // One request of the daemon. A stop is answered before this returns; a setup's answer is
  // sent from a task of its own.
  void HandleSetup(const base::Context& ctx, const std::shared_ptr<ipc::Endpoint>& ipc, std::string_view doc);

  // The result word for the request, without answering (HandleSetup's core).
  std::string Setup(std::string_view doc);

 private:
  using IntFn = int32_t (*)();
  using ConfigureFn = int32_t (*)(const char*);
  using CountFn = int64_t (*)();
  using TextFn = const char* (*)();

  base::Status Load();
  base::Error LastError();
  std::string StopExtension();
  static void ReportSetup(const base::Context& ctx, ipc::Endpoint& ipc, std::string_view result);
  void StartWatch(const base::Context& ctx, const std::shared_ptr<ipc::Endpoint>& ipc);
  void StopWatch();
  void WatchDisconnects(base::Context ctx, std::shared_ptr<ipc::Endpoint> ipc, int64_t baseline);

  // Activation throttle and the one replacement request.
  bool Submit();
  void Clear();
  bool SendReplacement();
  void RecordReplacement(bool sent);

  Options opts_;
  base::Clock& clock_;

  std::mutex lib_mu_;
  void* lib_ = nullptr;
  IntFn proc_activate_ = nullptr;
  ConfigureFn proc_configure_ = nullptr;
  IntFn proc_deactivate_ = nullptr;
  CountFn proc_disconnects_ = nullptr;
  TextFn proc_last_error_ = nullptr;
  IntFn proc_status_ = nullptr;
  IntFn proc_stop_ = nullptr;

  std::mutex activation_mu_;
  bool replace_sent_ = false;
  std::optional<base::Clock::TimePoint> submitted_at_;

  std::mutex watch_mu_;
  base::CancelFunc watch_cancel_;
  base::Task watch_task_;

  std::mutex handshake_mu_;
};

}  // namespace corvane::clients::extension
