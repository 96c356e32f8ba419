/*
 * Implements the run-command record: its JSON form for the IPC message, local execution under a
 * time limit, and the relayed round trip. Execute runs the command here through DoRunCommand
 * unless it has both a server endpoint and a relay. In that case it sends the request, then waits
 * on the relay's notifier, which the daemon core fills with decoded answers, until a matching
 * answer, the caller's cancellation or the relay's answer limit. The relay's mutex is held for the
 * whole round trip, so at most one relayed command per relay is outstanding. Captured output
 * passes through DecodeUTF16.
 */
#include "internal/cmd/cmd.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/process.h"
#include "base/select.h"
#include "base/utf8.h"
#include "internal/ipc/messages.h"
#include "internal/logging/log.h"

namespace corvane::cmd {
namespace {

// U+FFFD, written for unpaired surrogates and for a trailing odd byte.
constexpr uint32_t kReplacement = 0xFFFD;

// An answer for another command (a late answer to a request that gave up) is not ours. Answers
// that do not repeat the command are taken as they come.
bool AnswersAnother(const RunCommand& request, const RunCommand& answer) {
  if (answer.cmd.empty()) return false;
  // Both cmd and args must match. An answer for "a" with args ["2"] belongs to another command
  // when the request was "a" with ["1"].
  return answer.cmd != request.cmd || answer.args != request.args;
}

}  // namespace

RunCommand NewRunCommand(std::string cmd, std::vector<std::string> args, RunCommandChan* relay) {
  RunCommand c;
  c.cmd = std::move(cmd);
  c.args = std::move(args);
  c.relay = relay;
  return c;
}

std::string EncodeRunCommand(const RunCommand& c) {
  // ordered_json keeps insertion order, so keys always appear as cmd, args, err, stdout, stderr,
  // and the tests compare the text exactly.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.cmd.empty()) j["cmd"] = c.cmd;
  if (!c.args.empty()) j["args"] = c.args;
  if (!c.err.empty()) j["err"] = c.err;
  if (!c.stdout_text.empty()) j["stdout"] = c.stdout_text;
  if (!c.stderr_text.empty()) j["stderr"] = c.stderr_text;
  // Command output is not always valid UTF-8; replace what is not rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<RunCommand> DecodeRunCommand(std::string_view json) {
  try {
    // A missing or null key leaves its field empty. A value of the wrong type, such as args [1],
    // makes get throw a json exception, which the catch below turns into an error.
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::Fail("run command is not a JSON object");
    RunCommand c;
    auto text = [&](const char* key, std::string& into) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) into = it->get<std::string>();
    };
    text("cmd", c.cmd);
    text("err", c.err);
    text("stdout", c.stdout_text);
    text("stderr", c.stderr_text);
    if (auto it = j.find("args"); it != j.end() && !it->is_null()) c.args = it->get<std::vector<std::string>>();
    return c;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status RunCommand::Execute(const base::Context& ctx, ipc::Endpoint* server) {
  // Holds only cmd and args, so results left in this object by an earlier Execute are never sent
  // with the request.
  RunCommand request = NewRunCommand(cmd, args, nullptr);
  // Without both an endpoint and a relay, the command runs in this process with DoRunCommand's
  // default limit.
  if (server == nullptr || relay == nullptr) {
    RunOutput o = DoRunCommand(ctx, *this);
    stdout_text = std::move(o.stdout_text);
    stderr_text = std::move(o.stderr_text);
    err = std::move(o.err);
  } else {
    // Kept until return, through the wait, so a second relayed Execute on the same relay cannot
    // send until this one has its answer or gives up.
    std::lock_guard lock(relay->mu);
    auto& notifier = relay->WaitForRunCommand;
    // An answer that arrived after its request gave up must not pass for this one's.
    notifier.Reset();
    if (auto st = server->WriteWithCtx(ctx, ipc::MsgRunCommand, EncodeRunCommand(request)); !st) {
      return base::Fail(base::Errorf("unable to send message to run remote comamnd: {}", st.error()));
    }
    // The wait ends when the caller's context ends or when answer_limit elapses, whichever comes
    // first.
    auto [wait, cancel] = base::WithTimeout(ctx, relay->answer_limit);
    base::CancelOnExit guard(cancel);
    for (;;) {
      // Case 1 is the deadline. The caller's own cancellation is reported as its error. Otherwise
      // the limit is named, so with 50 ms the message is "no run command results within 50ms:
      // context deadline exceeded".
      if (base::Select(base::RecvCase(notifier.Notify()), base::DoneCase(wait)) == 1) {
        if (ctx.Done()) return base::Fail(*ctx.Err());
        return base::Fail(base::Errorf("no run command results within {}: {}", base::FormatDuration(relay->answer_limit),
                                       *wait.Err()));
      }
      auto [answer, ok] = notifier.Get();
      if (!ok) return base::Fail("received wait for run command notification with no run command object");
      if (AnswersAnother(request, answer)) {
        logging::Debug("Ignoring run command results for another command", {{"cmd", answer.cmd}});
        // Waits again for the next notification, under the same deadline as before.
        continue;
      }
      stdout_text = answer.stdout_text;
      stderr_text = answer.stderr_text;
      err = answer.err;
      break;
    }
  }
  // Both paths end here. On a local failure, DoRunCommand has already emptied both outputs, so the
  // message shows them empty.
  if (!err.empty()) {
    return base::Fail(fmt::format("unable to run command (stdout: {}) (stderr: {}): {}", stdout_text, stderr_text, err));
  }
  return base::Ok();
}

RunOutput DoRunCommand(const base::Context& ctx, const RunCommand& c, base::Duration limit) {
  auto [rctx, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit guard(cancel);
  base::ProcessOptions opts;
  // argv holds the command and its arguments directly, with no shell, so arguments are not split
  // or expanded.
  opts.argv.push_back(c.cmd);
  opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
  const auto start = std::chrono::steady_clock::now();
  auto r = base::RunProcess(rctx, opts);
  std::string failure;
  if (!r) {
    failure = r.error().Message();
  } else if (r->signal != 0 || (r->exit_code != 0 && r->exit_code != 1)) {
    failure = r->ExitText();
  }
  if (!failure.empty()) {
    logging::Debug("Unable to run command", {{"cmd", c.cmd},
                                             {"args", c.args},
                                             {"stdout", r ? r->out : std::string()},
                                             {"stderr", r ? r->err : std::string()},
                                             {"err", failure}});
    // Outputs are dropped on failure; only the failure text is returned.
    return RunOutput{"", "", failure};
  }
  // Both outputs are decoded here, because tools that write UTF-16 would otherwise leave NUL bytes
  // in the text.
  RunOutput out{DecodeUTF16(r->out), DecodeUTF16(r->err), ""};
  logging::Debug("Command executed successfully",
                 {{"cmd", c.cmd},
                  {"args", c.args},
                  {"stdout", out.stdout_text},
                  {"stderr", out.stderr_text},
                  {"elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)}});
  return out;
}

std::string DecodeUTF16(std::string_view bytes) {
  std::size_t nuls = 0;
  for (char b : bytes) nuls += b == '\0';
  // Only more NULs than a quarter of the length count as UTF-16. "h\0i\0" has 2 NULs in 4 bytes,
  // which is more than 1, so it is decoded. "ab\0cd\0ef" has 2 in 8, which is not more than 2, so
  // it stays as it is.
  if (nuls <= bytes.size() / 4) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  // Reads little-endian 16-bit units while at least two bytes remain. The low byte comes first.
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    // A high surrogate combines with a following low surrogate into one code point. For example,
    // 0xD800 followed by 0xDC00 gives 0x10000.
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 < bytes.size()) {
        uint32_t low = unit(i);
        if (low >= 0xDC00 && low < 0xE000) {
          i += 2;
          base::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // A high surrogate with no low surrogate after it becomes U+FFFD. The unit after it is not
      // consumed, so it is read again on its own.
      base::AppendUtf8(out, kReplacement);
    } else if (u >= 0xDC00 && u < 0xE000) {
      base::AppendUtf8(out, kReplacement);
    } else {
      base::AppendUtf8(out, u);
    }
  }
  if (i < bytes.size()) base::AppendUtf8(out, kReplacement);  // an odd byte at the end
  return out;
}

}  // namespace corvane::cmd
