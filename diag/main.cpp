// corvane-diag: checks the endpoints the agent uses, probes URLs through it and watches its
// connections live.
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "diag/internal/subcmd/subcmd.h"
#include "quorix/signal.h"

int main(int argc, char** argv) {
  auto [ctx, cancel] = corvane::base::WithCancel(corvane::base::Context::Background());
  // First, before any thread starts, so that every thread inherits the blocked signals.
  corvane::quorix::InstallSIGINTHandler(cancel);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = corvane::diag::subcmd::Execute(ctx, args, std::cout, std::cerr);
  cancel();
  return status;
}
