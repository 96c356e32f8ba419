// The command line of corvane-diag: `probe [URL...]` and `watch`, and the program's start.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/endpoints/endpoints.h"
#include "diag/internal/watch/watch.h"
#include "internal/logging/configure.h"

namespace corvane::diag::subcmd {

// A command that has already printed why it failed: the program exits 1 and prints nothing.
const base::Error& ErrAlreadyReported();

struct Options {
  // Where the program's log goes (tests keep it out of the product's folders).
  logging::ConfigureOptions logging;
  // The API checked when neither the endpoints file nor --api names one; the build's
  // setting when empty.
  std::string default_api;
};

// Runs the program with its arguments (without the program name) and returns the exit
// status. Standard output and standard error are `out` and `err`; `ctx` ends on SIGINT or
// SIGTERM.
int Execute(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Options& opts = {});

// The endpoints to check and the messages that explain where they came from.
std::pair<endpoints::Endpoints, std::vector<std::string>> LoadEndpoints(bool verbose, const std::string& api_flag,
                                                                        const std::string& vantry_flag,
                                                                        const std::string& default_api);

// Streams the daemon's events until the watch ends, then prints the summary.
base::Status RunWatch(const base::Context& ctx, std::ostream& out, const watch::Filter& filter);

}  // namespace corvane::diag::subcmd
