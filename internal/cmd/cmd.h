// Running commands for the daemon, either in its own process or, for commands that must run in
// the session of the user at the console, through the menu-bar client over the "corvane" IPC
// channel (message MsgRunCommand): the client runs the command with DoRunCommand and answers
// with the record filled in.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/notifier.h"

namespace corvane::cmd {

struct RunCommandChan;

// One command and, once run, what it gave. Every JSON key is left out when empty.
struct RunCommand {
  std::string cmd;                // "cmd": a path or a name found on the search path
  std::vector<std::string> args;  // "args"
  std::string err;                // "err": empty on success
  std::string stdout_text;        // "stdout"
  std::string stderr_text;        // "stderr"
  RunCommandChan* relay = nullptr;  // not serialised

  // Runs the command through the menu-bar client when a server is given, else here, and fills
  // the three results. Relayed commands are serialised over the whole relay.
  base::Status Execute(const base::Context& ctx, ipc::Endpoint* server);
};

// The relay shared by every sender of one daemon. The daemon core Sets every decoded
// MsgRunCommand answer from the menu-bar client into WaitForRunCommand.
struct RunCommandChan {
  ipc::Notifier<RunCommand> WaitForRunCommand;
  std::mutex mu;  // held by a relayed Execute from before it sends until it returns
  // How long a relayed command waits for its answer. The client runs a command for at most
  // 10 s; a client that took the command and went silent must not hold the relay forever.
  base::Duration answer_limit = std::chrono::seconds(30);
};

RunCommand NewRunCommand(std::string cmd, std::vector<std::string> args, RunCommandChan* relay);

std::string EncodeRunCommand(const RunCommand& c);
base::Result<RunCommand> DecodeRunCommand(std::string_view json);

struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::string err;  // empty means success
};

// Runs cmd with args in this process (no shell), killed after 10 s. Exit status 1 counts as
// success like 0 (tools use it for "nothing found"); on failure both outputs are empty.
RunOutput DoRunCommand(const base::Context& ctx, const RunCommand& c,
                       base::Duration limit = std::chrono::seconds(10));

// Output of tools that write UTF-16 (more NUL bytes than a quarter of its length) turned into
// UTF-8, little-endian, a byte-order mark kept as a character; other output unchanged.
std::string DecodeUTF16(std::string_view bytes);

}  // namespace corvane::cmd
