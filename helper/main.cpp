// corvaneh: the helper service. Its `monitor` command updates the product from signed release
// manifests and starts the daemon again when the daemon is gone.
#include <exception>
#include <string>
#include <vector>

#include "helper/internal/subcmd/subcmd.h"
#include "internal/logging/log.h"
#include "internal/logging/stacktrace.h"

int main(int argc, char** argv) {
  // A failure that unwinds the start path ends the process with a failing status, so that the
  // service manager starts the helper again.
  try {
    return corvane::helper::subcmd::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    corvane::logging::Error("Helper panic", {{"error", e.what()}, {"stacktrace", corvane::logging::StackTrace()}});
  } catch (...) {
    corvane::logging::Error("Helper panic",
                            {{"error", "unknown exception"}, {"stacktrace", corvane::logging::StackTrace()}});
  }
  return 1;
}
