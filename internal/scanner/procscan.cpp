// Running AI programs, filed under the user who runs them.
#include <re2/re2.h>

#include "internal/logging/log.h"
#include "internal/scanner/pass.h"

namespace corvane::scanner {

namespace {

constexpr auto kProcessLimit = std::chrono::seconds(10);

// Script interpreters: which program they run is in their command line.
bool IsInterpreter(const std::string& lower) { return lower == "node" || lower == "node.exe" || lower == "nodejs"; }

// The application folder an executable lies in: a bundle in an Applications folder, a
// Program Files folder, or a Linux install root (/opt/<app>, /usr/share/<app>, /usr/lib/<app>,
// /snap/<app>), which hold the helper processes of a desktop application.
const RE2& AppFolderPattern() {
  static const RE2 re(
      R"((?i)(?:^|[\\/])(?:Applications|Program Files(?: \(x86\))?|opt|snap|usr[\\/]share|usr[\\/]lib(?:64)?)[\\/]+([a-z0-9 _-]+)(?:\.app)?[\\/])");
  return re;
}

std::string WithoutExe(std::string s) {
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

std::pair<std::string, std::string> CheckProcess(const base::Context& parent, processes::Lister& lister, int32_t pid,
                                                 const std::set<std::string>& wanted) {
  auto [ctx, cancel] = base::WithTimeout(parent, kProcessLimit);
  base::CancelOnExit guard(cancel);
  auto name = lister.Name(ctx, pid);
  if (!name) {
    logging::Debug("Unable to get name of process", {{"pid", pid}, name.error()});
    return {};
  }
  const std::string lower = ToLower(*name);
  std::string matched;
  if (IsInterpreter(lower)) {
    auto cmd = lister.Cmdline(ctx, pid);
    if (!cmd) {
      logging::Debug("Unable to get command line of process", {{"pid", pid}, {"name", *name}, cmd.error()});
      return {};
    }
    // The command line may hold secrets (tokens in arguments): it is never logged.
    logging::Debug("Matched to a process to check cmd line", {{"pid", pid}, {"name", *name}});
    const std::string line = ToLower(*cmd);
    for (const auto& w : wanted) {
      if (line.find(w) != std::string::npos) {
        matched = w;
        break;
      }
    }
    if (matched.empty()) return {};
  } else if (!wanted.contains(lower)) {
    auto exe = lister.Exe(ctx, pid);
    if (!exe) {
      logging::Debug("Unable to get executable path of process", {{"pid", pid}, {"name", *name}, exe.error()});
      return {};
    }
    std::string folder;
    if (!RE2::PartialMatch(*exe, AppFolderPattern(), &folder)) return {};
    folder = ToLower(folder);
    if (!wanted.contains(folder)) return {};
    matched = folder;
  } else {
    matched = lower;
  }
  auto owner = lister.Username(ctx, pid);
  if (!owner) {
    logging::Debug("Unable to get username of process", {{"pid", pid}, {"name", *name}, owner.error()});
    return {};
  }
  return {matched, ToLower(*owner)};
}

base::Status FindRunningProcesses(const PassEnv& env, Results& results, const std::vector<std::string>& names) {
  if (names.empty()) return base::Ok();
  std::set<std::string> wanted;
  for (const auto& n : names) {
    std::string lower = ToLower(n);
    if (lower.empty()) continue;
    wanted.insert(lower);
    if (!lower.ends_with(".exe")) wanted.insert(lower + ".exe");
  }
  auto [ctx, cancel] = base::WithTimeout(env.ctx, kProcessLimit);
  base::CancelOnExit guard(cancel);
  auto pids = env.processes->Pids(ctx);
  if (!pids) return base::Fail(base::Errorf("unable to get running processes: {}", pids.error()));
  for (int32_t pid : *pids) {
    if (auto s = env.Pause(); !s) return s;
    auto [matched, owner] = CheckProcess(env.ctx, *env.processes, pid, wanted);
    if (matched.empty() || owner.empty()) continue;
    std::string key = WithoutExe(matched);
    if (results.AddProcess(owner, key)) logging::Debug("Adding running process", {{"user", owner}, {"name", key}});
  }
  return base::Ok();
}

}  // namespace corvane::scanner
