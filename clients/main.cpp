// corvane: the per-user menu-bar client (`systray`) and the login, cleanup and applyconfig
// commands of installers and administrators.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "clients/internal/entrypoint/entrypoint.h"
#include "clients/internal/entrypoint/program.h"
#include "clients/internal/subcmd/subcmd.h"
#include "internal/logging/log.h"
#include "internal/logging/stacktrace.h"

// The program's parts from other packages join in the entry package: the tray session, the
// system PAC removal and the extension control are handed to the commands as hooks.
int corvane_program(int argc, char** argv) {
  corvane::clients::subcmd::Program program(corvane::clients::entrypoint::ProgramHooks());
  return corvane::clients::entrypoint::Run(program, std::vector<std::string>(argv + 1, argv + argc));
}

int main(int argc, char** argv) {
  try {
    return corvane_program(argc, argv);
  } catch (const std::exception& e) {
    corvane::logging::Error("Client panic", {{"error", e.what()}, {"stacktrace", corvane::logging::StackTrace()}});
  } catch (...) {
    corvane::logging::Error("Client panic", {{"error", "unknown exception"}, {"stacktrace", corvane::logging::StackTrace()}});
  }
  return 1;
}
