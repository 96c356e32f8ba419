/*
 * Starts the daemon. Run takes the single-instance lock for the agent command, runs the command
 * under a context that SIGINT cancels, and maps the result to an exit code. Main wraps Run so that
 * any exception escaping it is logged with a stack trace and yields status 1.
 */
#include "daemon/internal/entrypoint/entrypoint.h"

#include <exception>

#include "base/context.h"
#include "daemon/internal/subcmd/subcmd.h"
#include "internal/initializer/initializer.h"
#include "internal/logging/log.h"
#include "internal/logging/stacktrace.h"
#include "quorix/signal.h"

namespace corvane::daemon::entrypoint {

int Run(const std::vector<std::string>& args) {
  std::unique_ptr<initializer::LockFile> lock;
  // IsArgsForInfo is given a full argv, so the program name goes in front. When it accepts the
  // arguments, agent runs without taking the lock.
  std::vector<std::string> with_name = {"corvaned"};
  with_name.insert(with_name.end(), args.begin(), args.end());
  if (subcmd::CommandName(args) == subcmd::kAgent && !initializer::IsArgsForInfo(with_name)) {
    // A code from TakeLock ends the run before any context or signal handler exists.
    if (auto code = subcmd::TakeLock(lock)) return *code;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  quorix::InstallSIGINTHandler(cancel);
  base::Status st = subcmd::Execute(ctx, args, lock);
  // The context is cancelled and the lock released before the status is read, so this happens on
  // failure as well as success.
  cancel();
  lock.reset();
  if (!st) {
    // A command failing with an ExitStatus picks its own exit code and is not logged as an error.
    if (const auto* exit = base::As<subcmd::ExitStatus>(st.error())) return exit->code;
    logging::Error("Unable to execute daemon run", {st.error()});
    return 1;
  }
  return 0;
}

int Main(const std::vector<std::string>& args) {
  try {
    return Run(args);
  } catch (const std::exception& e) {
    logging::Error("Daemon panic", {{"error", e.what()}, {"stacktrace", logging::StackTrace()}});
  } catch (...) {
    logging::Error("Daemon panic", {{"error", "unknown exception"}, {"stacktrace", logging::StackTrace()}});
  }
  return 1;
}

}  // namespace corvane::daemon::entrypoint
