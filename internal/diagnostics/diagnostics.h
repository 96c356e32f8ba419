// The diagnostic check files a log bundle carries: the gateway connection, the network
// interfaces, the daemon's proxy environment, certificates and trust, proxy settings, the
// running processes, the network-security facilities and a copy of the PAC file.
//
// The facts come from the system's own tools, run by the daemon; two concern the user's own
// certificate store and are run in the user's session through the menu-bar client. A tool
// that is missing on the machine shows as the error of its section, never as a failure.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::diagnostics {

// One command with its results.
struct Command {
  std::string cmd;
  std::vector<std::string> args;
  std::string out;  // standard output
  std::string err_out;  // standard error
  std::string err;  // the run's error; empty on success
};

// Runs a command in the user's session (the menu-bar client's command relay, which lets one
// command travel at a time) and fills its
// results. It returns an error when the relay failed or the answer carries an error; a
// context that ends before the answer leaves the results empty and is no error.
using SessionRunner = std::function<base::Status(const base::Context&, Command&)>;
// Runs a command here and fills its results. Several checks call it at once.
using LocalRunner = std::function<void(const base::Context&, Command&)>;

struct Options {
  // Where the files go: the user's log location. Empty: nothing is written.
  std::string folder;
  std::string gateway_url;
  // Copied into "proxy.pac" when set.
  std::string pac_url;
  // The user whose log location it is. Run as root, the files are created with that user's
  // rights, so nothing is written that the user could not write; without a user nothing is.
  std::optional<uid_t> user;
  // The menu-bar client's relay; none when there is no menu-bar channel.
  SessionRunner session;
  // RunLocal unless set.
  LocalRunner local;
};

// Writes every check file and returns when all checks have ended. Failures go into the files
// and the log.
void RunChecks(const base::Context& ctx, const Options& opts);

// Runs the program with at most 10 s inside ctx. Exit status 1 counts as success (tools use it
// for "nothing found"); output that is mostly NUL bytes is read as UTF-16. On failure the
// outputs stay empty and `err` tells why.
void RunLocal(const base::Context& ctx, Command& c);

// Text of output bytes: UTF-16 little-endian when more than a quarter of them are NUL.
std::string DecodeOutput(const std::string& bytes);

// The value with the password of a URL's user information masked.
std::string MaskPassword(const std::string& value);

// Test seam: how host names are resolved (nullptr restores the system resolver).
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)>;
void SetLookupForTesting(LookupFunc f);

}  // namespace corvane::diagnostics
