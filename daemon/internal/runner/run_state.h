// The state of one Run of the daemon: its contexts, the current session and the bookkeeping
// that keeps one session at a time. The menu-bar loop is the only writer of the current
// session's context and ended signal; others read them under mu.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/task.h"
#include "daemon/internal/runner/runner.h"
#include "internal/ipc/ipc.h"
#include "ipctransport/taskgroup.h"

namespace corvane::daemon::runner {

struct Runner::RunState {
  base::Context root = base::Context::Background();
  OverrideFunc override_cb;
  std::shared_ptr<ipc::Server> tray;
  // The tray server's context and the final status's; ends when Run returns.
  base::Context ipc = base::Context::Background();
  base::CancelFunc ipc_cancel;
  base::Context helper_ctx = base::Context::Background();
  base::CancelFunc helper_cancel;
  // Ended by an IPC shutdown, a fatal session error, or Run's return.
  base::Context services = base::Context::Background();
  base::CancelFunc services_cancel;
  base::Context watchdog = base::Context::Background();
  base::CancelFunc watchdog_cancel;
  // The menu-bar loop reads under this one; it ends with Run.
  base::Context loop_ctx = base::Context::Background();
  base::CancelFunc loop_cancel;

  std::mutex mu;
  base::Context session = base::Context::Background();
  base::CancelFunc session_cancel;
  // Ends once the current session has returned and torn down.
  base::Context ended = base::Context::Background();
  base::CancelFunc end;
  bool started = false;  // a session was started
  bool closing = false;  // shutting down: no session starts any more
  // The failure of the latest session; none when it ended well or was cancelled.
  std::optional<base::Error> last_failure;

  base::Task loop;
  ipctransport::TaskGroup consumers;
  // Last, so that it is joined first when the state goes.
  ipctransport::TaskGroup sessions;
};

}  // namespace corvane::daemon::runner
