// The install half of the update engine: the manifest's steps with their revert list, the
// revert, the removal of backups, and service control.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/select.h"
#include "base/syserror.h"
#include "internal/logging/log.h"
#include "internal/update/updater.h"
#include "internal/watchdog/watchdog.h"

namespace corvane::update {
namespace {

// Bounds each single service command. Every call builds its own timeout context from the caller's
// context.
constexpr auto kServiceLimit = std::chrono::seconds(10);
// At most five ActiveState checks one second apart, so a unit that stays active is waited on for
// about five seconds before the restart is skipped.
constexpr int kRestartChecks = 5;
constexpr auto kRestartPause = std::chrono::seconds(1);

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the path with everything below it, never following a link.
base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // The error_code overload turns a failure into a Status instead of an exception. A path that
  // does not exist removes nothing and reports no error.
  if (ec) return base::Fail(fmt::format("remove {}: {}", path, ec.message()));
  return base::Ok();
}

// The unit a step names by its unit file's path.
std::string UnitName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

base::Error ServiceError(std::string_view what, std::string_view word, std::string_view name,
                         const services::Output& out) {
  // Dereferences out.error, so callers only use it after out.ok() is false. Example: "unable to
  // bootstrap daemon '/etc/systemd/system/corvaned.service' (stdout: ) (stderr: failed): exit
  // status 1".
  return base::Errorf("unable to {} {} '{}' (stdout: {}) (stderr: {}): {}", what, word, name, out.out, out.err,
                      *out.error);
}

// Steps that change files work on the real folders: links among the folders above their
// paths are resolved when root made them, and refused otherwise. The scope check still sees
// the path as the manifest wrote it.
base::Status ResolveFolders(UpdaterOperation& o, Owner owner, bool files) {
  // Service steps carry a unit file path, which is only used for its last segment, so it is left
  // unresolved.
  if (!files) return base::Ok();
  // Each resolved path replaces the operation's own field, so later code and the caller's vector
  // see the real folder.
  for (std::string* p : {&o.pathTo, &o.pathFrom}) {
    auto real = ResolveTrustedFolders(*p, owner);
    if (!real) return base::Fail(base::Errorf("unable to resolve path '{}': {}", *p, real.error()));
    *p = std::move(*real);
  }
  return base::Ok();
}

}  // namespace

// Runs the steps in order and stops at the first failure. It returns every change recorded so far,
// with the error, so the caller can hand them to Revert. Paths are cleaned in place, each step
// dispatches by type, and every tar reader opened by an artifact step stays in open until
// close_all runs, on success or failure. Remove steps and service steps other than stopping the
// watchdog record no change.
std::pair<std::vector<ChangeRevert>, base::Status> Updater::ExecuteOperations(const base::Context& ctx,
                                                                              std::vector<UpdaterOperation>& operations,
                                                                              const Artifacts& artifacts) {
  std::vector<ChangeRevert> changes;
  std::vector<std::unique_ptr<TarReader>> open;
  // Close failures are only logged; they never change the status returned.
  auto close_all = [&] {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (auto st = open[i]->Close(); !st) logging::Error("Unable to close gzip file", {st.error()});
    }
  };
  for (UpdaterOperation& o : operations) {
    // Cleaning writes back into the caller's operations. Example: "bin//./tool" becomes
    // "bin/tool".
    o.pathTo = CleanPath(o.pathTo);
    o.pathFrom = CleanPath(o.pathFrom);
    logging::Info("Executing upgrade step",
                  {{"type", o.type}, {"artifact-id", o.artifactID}, {"path-from", o.pathFrom}, {"path-to", o.pathTo}});
    base::Status st;
    const std::string& t = o.type;
    const bool service_step = t == op::kStopAgent || t == op::kStopDaemon || t == op::kStartAgent ||
                          t == op::kStartDaemon || t == op::kStopWatchdog;
    // Copies taken before ResolveFolders rewrites o's paths. These are what the scope checks below
    // receive.
    std::string scoped_to = o.pathTo, scoped_from = o.pathFrom;
    if (auto r = ResolveFolders(o, opts_.owner, !service_step); !r) {
      st = r;
    } else if (t == op::kStopAgent || t == op::kStopDaemon) {
      if (auto s = StopService(ctx, o.pathTo, t); !s) {
        st = base::Fail(base::Errorf("unable to stop service '{}': {}", o.pathTo, s.error()));
      }
    } else if (t == op::kStartAgent || t == op::kStartDaemon) {
      if (auto s = StartService(ctx, o.pathTo, t); !s) {
        // A failed agent start, or a failed daemon start with no watchdog known, fails the step. A
        // failed daemon start with a watchdog makes the step's result that of ReplaceWatchdog, so
        // the new watchdog takes over bringing the daemon up.
        if (t == op::kStartAgent || !HasWatchdog()) {
          st = base::Fail(base::Errorf("unable to start service '{}': {}", o.pathTo, s.error()));
        } else {
          logging::Warn("Unable to start service. Will start watchdog to handle bring up", {s.error()});
          st = ReplaceWatchdog(ctx);
        }
      }
    } else if (t == op::kStopWatchdog) {
      st = StopWatchdog(ctx, changes);
    } else if (t == op::kRemoveFile || t == op::kRemoveFolder) {
      // A missing path is not an error: continue skips the status check and records no change.
      if (!Exists(o.pathTo)) {
        logging::Debug("No path to remove. Skipping", {{"path", o.pathTo}});
        continue;
      }
      // The scope check is done on the path as the manifest wrote it. A removal records no change
      // entry, so Revert cannot bring it back.
      if (auto s = CheckPathWithinScope(scoped_to); !s) {
        st = s;
      } else if (t == op::kRemoveFile) {
        std::error_code ec;
        // This overload removes a file, a link or an empty folder only; anything else ends in ec.
        std::filesystem::remove(o.pathTo, ec);
        if (ec) {
          st = base::Fail(base::Errorf("unable to remove file '{}': {}", o.pathTo,
                                       base::MakeError(fmt::format("remove {}: {}", o.pathTo, ec.message()))));
        }
      } else if (auto r = RemoveAll(o.pathTo); !r) {
        st = base::Fail(base::Errorf("unable to remove path '{}': {}", o.pathTo, r.error()));
      }
    } else if ((t == op::kReplaceFile || t == op::kReplaceFolder) && o.artifactID.empty()) {
      st = LocalReplace(ctx, o, scoped_from, scoped_to, changes);
    } else {
      st = ArtifactStep(ctx, o, artifacts, changes, open);
    }
    if (!st) {
      close_all();
      return {std::move(changes), st};
    }
  }
  close_all();
  return {std::move(changes), base::Ok()};
}

// Replaces pathTo with pathFrom. A file is copied; a folder is moved. The source must stat, and
// both paths must be in scope. An existing target is first renamed to pathTo.old, and a missing
// target gets its parent folders made. The change entry carries the source for a folder, so Revert
// can move it back, and the backup when one was made, so CleanupBackups removes it even outside
// scope.
base::Status Updater::LocalReplace(const base::Context& ctx, UpdaterOperation& o, const std::string& scoped_from,
                                   const std::string& scoped_to, std::vector<ChangeRevert>& changes) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  struct stat from {};
  // stat follows links, so a source that is a dangling link fails here, before anything is
  // renamed.
  if (::stat(o.pathFrom.c_str(), &from) != 0) {
    return base::Fail(base::Errorf("unable to get stat for path from '{}': {}", o.pathFrom,
                                   base::SysError("stat " + o.pathFrom, errno)));
  }
  if (auto s = CheckPathWithinScope(scoped_from); !s) return s;
  if (auto s = CheckPathWithinScope(scoped_to); !s) return s;
  bool folder = o.type == op::kReplaceFolder;
  ChangeRevert change{o.type, o.pathTo, folder ? o.pathFrom : "", ""};
  std::optional<struct stat> replaced;
  struct stat to {};
  if (::stat(o.pathTo.c_str(), &to) != 0) {
    if (auto s = EnsureParent(o.pathTo, opts_.owner); !s) return s;
  } else {
    replaced = to;
    std::string backup = o.pathTo + ".old";
    if (auto s = Rename(ctx, clock, o.pathTo, backup); !s) {
      return base::Fail(base::Errorf("unable to rename path '{}' to '{}': {}", o.pathTo, backup, s.error()));
    }
    change.Backup = backup;
  }
  // Recorded before the copy or move, so a failed copy still gets its partial target removed and
  // its .old renamed back on revert.
  changes.push_back(change);
  if (!folder) {
    // Passing the replaced file's stat lets the copy keep its mode. A file with mode 0640 stays
    // 0640 after the copy.
    if (auto s = CopyFile(o.pathFrom, o.pathTo, replaced, opts_.owner); !s) {
      return base::Fail(base::Errorf("unable to copy '{}' to '{}': {}", o.pathFrom, o.pathTo, s.error()));
    }
    return base::Ok();
  }
  if (auto s = Rename(ctx, clock, o.pathFrom, o.pathTo); !s) {
    return base::Fail(base::Errorf("unable to rename path '{}' to '{}': {}", o.pathFrom, o.pathTo, s.error()));
  }
  return base::Ok();
}

// Applies an artifact step: it finds the artifact by ID, requires a URL ending in lowercase
// ".tar.gz", and opens a tar reader over its bytes. An add refuses an existing target; a replace
// renames the target to .old first. Both record the change before decompressing, so a failed or
// partial decompression is removed on revert. The bool passed to DecompressArchiveToPath is true
// for the file forms of both steps.
base::Status Updater::ArtifactStep(const base::Context& ctx, UpdaterOperation& o, const Artifacts& artifacts,
                                   std::vector<ChangeRevert>& changes, std::vector<std::unique_ptr<TarReader>>& open) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  auto it = artifacts.find(o.artifactID);
  if (it == artifacts.end()) {
    return base::Fail(fmt::format("no artifact matching operation artifact ID '{}'", o.artifactID));
  }
  const UpdaterArtifact& a = it->second;
  // The match is case-sensitive: "a-1.TAR.GZ" and "a-1.tgz" are both refused.
  if (!a.url.ends_with(".tar.gz")) return base::Fail(fmt::format("unsupported extensions encountered for '{}'", a.url));
  auto reader = OpenTarGz(a.Bytes);
  if (!reader)
    return base::Fail(base::Errorf("unable to create gzip reader for '{}': {}", o.artifactID, reader.error()));
  // The reader goes into open before use, so close_all in ExecuteOperations closes it whatever
  // happens next.
  open.push_back(std::move(*reader));
  TarReader& tar = *open.back();
  const std::string& t = o.type;
  if (t == op::kAddFile || t == op::kAddFolder) {
    // Exists uses lstat, so even a dangling link at the target blocks an add.
    if (Exists(o.pathTo)) return base::Fail(fmt::format("unable to add '{}' as it already exists", o.pathTo));
    if (auto s = EnsureParent(o.pathTo, opts_.owner); !s) return s;
    changes.push_back({t, o.pathTo, "", ""});
    if (auto s = DecompressArchiveToPath(tar, o.pathTo, t == op::kAddFile, opts_.owner, opts_.max_expanded); !s) {
      return base::Fail(
          base::Errorf("unable to decompress archive '{}' to add file/folder: {}", o.artifactID, s.error()));
    }
    return base::Ok();
  }
  if (t == op::kReplaceFile || t == op::kReplaceFolder) {
    struct stat st {};
    // A replace needs an existing target, unlike the local replace, which makes the parent folders
    // instead.
    if (::stat(o.pathTo.c_str(), &st) != 0) {
      return base::Fail(
          base::Errorf("unable to get stat for path '{}': {}", o.pathTo, base::SysError("stat " + o.pathTo, errno)));
    }
    std::string backup = o.pathTo + ".old";
    if (auto s = Rename(ctx, clock, o.pathTo, backup); !s) {
      return base::Fail(base::Errorf("unable to rename path '{}' to '{}': {}", o.pathTo, backup, s.error()));
    }
    changes.push_back({t, o.pathTo, "", backup});
    if (auto s = DecompressArchiveToPath(tar, o.pathTo, t == op::kReplaceFile, opts_.owner, opts_.max_expanded); !s) {
      return base::Fail(base::Errorf("unable to decompress archive '{}' during replace: {}", o.artifactID, s.error()));
    }
  }
  // Any other step names an artifact that was checked and opened, and changes nothing.
  return base::Ok();
}

// Stops the watchdog this updater knows. Its cancel function and done context are copied under
// watchdog_mu_, and the cancel and wait happen outside the lock. With no watchdog set, the step is
// skipped and records nothing. After cancelling, it waits for either the watchdog's done context
// or the caller's context. If the caller's context ends first, that context's error is returned. A
// change is recorded only once the watchdog has stopped, so that Revert starts a new one.
base::Status Updater::StopWatchdog(const base::Context& ctx, std::vector<ChangeRevert>& changes) {
  base::CancelFunc cancel;
  std::optional<base::Context> done;
  {
    std::lock_guard lock(watchdog_mu_);
    cancel = watchdog_cancel_;
    done = watchdog_done_;
  }
  if (!cancel) {
    logging::Warn("Watchdog not set. Skipping step");
    return base::Ok();
  }
  cancel();
  if (done) {
    base::Select(base::DoneCase(*done), base::DoneCase(ctx));
    if (!done->Done()) return base::Fail(*ctx.Err());
  }
  logging::Info("Watchdog Stopped");
  changes.push_back({std::string(op::kStopWatchdog), "", "", ""});
  return base::Ok();
}

// A new watchdog in place of the one this updater knows. One that still runs is stopped, and
// waited for, first: two watchdogs would start the daemon twice.
base::Status Updater::ReplaceWatchdog(const base::Context& ctx) {
  base::CancelFunc old_cancel;
  std::optional<base::Context> old_done;
  {
    std::lock_guard lock(watchdog_mu_);
    old_cancel = watchdog_cancel_;
    old_done = watchdog_done_;
  }
  // A watchdog whose done context has already ended is not cancelled again.
  if (old_cancel && !(old_done && old_done->Done())) old_cancel();
  if (old_done) {
    // Waits for the old watchdog to finish, or returns the caller's context error if that context
    // ends first; a new one is started only after the old one has finished.
    base::Select(base::DoneCase(*old_done), base::DoneCase(ctx));
    if (!old_done->Done()) return base::Fail(*ctx.Err());
  }
  // The start_watchdog option takes precedence. Otherwise a real watchdog is started with this
  // updater's services.
  Watchdog w = opts_.start_watchdog ? opts_.start_watchdog(ctx) : watchdog::StartWatchdog(ctx, [&] {
    watchdog::Options o;
    o.services = opts_.services;
    return o;
  }());
  SetWatchdog(std::move(w));
  return base::Ok();
}

void Updater::Revert(const base::Context& ctx, const std::vector<ChangeRevert>& changes) {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  logging::Info("Attempting to revert changes...", {{"count", changes.size()}});
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const ChangeRevert& c = *it;
    if (c.Type == op::kStopWatchdog) {
      bool had;
      {
        std::lock_guard lock(watchdog_mu_);
        had = static_cast<bool>(watchdog_cancel_);
      }
      if (had) {
        if (auto st = ReplaceWatchdog(ctx); st) {
          logging::Info("Successfully restarted watchdog");
        } else {
          logging::Error("Unable to restart watchdog", {st.error()});
        }
      }
      continue;
    }
    const std::string& p = c.Path;
    if (Exists(p)) {
      if (!c.From.empty()) {
        // A folder this run moved here from elsewhere goes back there; it was never ours to
        // delete.
        if (auto st = Rename(ctx, clock, p, c.From); !st) {
          logging::Error("Unable to move folder back to its source",
                         {{"original-path", p}, {"source-path", c.From}, st.error()});
          // When the leftover cannot be moved away, the .old is not renamed onto it.
          continue;
        }
        logging::Info("Successfully moved back", {{"original-path", p}, {"source-path", c.From}});
      } else if (auto st = RemoveAll(p); !st) {
        logging::Error("Unable to remove leftover in original path", {{"original-path", p}, st.error()});
        continue;
      } else {
        logging::Info("Successfully removed", {{"original-path", p}});
      }
    }
    // The backup name is derived again from the path rather than read from c.Backup, so a .old
    // found beside an added path is renamed back as well.
    std::string backup = p + ".old";
    if (Exists(backup)) {
      if (auto st = Rename(ctx, clock, backup, p); !st) {
        logging::Error("Unable to rename .old back to original",
                       {{"old-path", backup}, {"original-path", p}, st.error()});
      } else {
        logging::Info("Successfully renamed", {{"old-path", backup}, {"original-path", p}});
      }
    }
  }
  logging::Info("Revert Finished");
}

// Removes path.old for every non-empty pathFrom and pathTo of the operations. Failures are only
// warned about, and a missing .old removes nothing.
void Updater::CleanupBackups(const std::vector<UpdaterOperation>& operations, const std::vector<ChangeRevert>& changes) {
  std::set<std::string> made;
  for (const ChangeRevert& c : changes) {
    // The set of backups that this install's changes recorded; these skip the scope check.
    if (!c.Backup.empty()) made.insert(c.Backup);
  }
  for (const UpdaterOperation& o : operations) {
    for (const std::string* p : {&o.pathFrom, &o.pathTo}) {
      if (p->empty()) continue;
      std::string backup = *p + ".old";
      // A backup this install made is ours wherever it lies: left behind, it would make the
      // next replace of the same folder fail. Any other is removed only in the product's
      // folders.
      if (auto st = made.contains(backup) ? base::Ok() : CheckPathWithinScope(backup); !st) {
        logging::Warn("Unable to remove .old path", {{"path", backup}, st.error()});
        continue;
      }
      if (auto st = RemoveAll(backup); !st) logging::Warn("Unable to remove .old path", {{"path", backup}, st.error()});
    }
  }
}

// Resolves the user for a service step. Daemon steps get no user. Agent steps take the helper
// configuration's uid, which must be 1 to 10 decimal digits and at most 0xffffffff. The digit loop
// also rejects the leading spaces or signs that stoull would accept, so "1000; rm -rf /" fails
// before any command runs. Example: "65534" with username "nobody" gives User{65534, "nobody"}.
base::Result<std::optional<services::User>> Updater::StepUser(bool agent) const {
  if (!agent) return std::optional<services::User>();
  ipc::HelperConfiguration cfg = HelperConfiguration();
  const std::string& uid = cfg.current_uid;
  bool digits = !uid.empty() && uid.size() <= 10;
  for (char c : uid) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  // stoull runs only on an all-digit string of at most ten digits, so it cannot throw. The range
  // check is still needed, because 9999999999 exceeds 0xffffffff.
  unsigned long long v = digits ? std::stoull(uid) : 0;
  if (!digits || v > 0xffffffffULL) {
    return base::Fail(fmt::format("invalid current user id '{}': it must be made of decimal digits", uid));
  }
  return std::optional<services::User>(services::User{static_cast<uid_t>(v), cfg.current_username});
}

// The user is resolved before the timeout starts, so a bad uid fails without any service call. The
// unit is the path's last segment: "/etc/systemd/user/corvane.service" gives "corvane.service".
// The helper configuration is read again only for the log line.
base::Status Updater::StopService(const base::Context& ctx, const std::string& path, std::string_view type) {
  bool agent = type == op::kStopAgent;
  std::string_view word = agent ? "agent" : "daemon";
  auto user = StepUser(agent);
  if (!user) return base::Fail(user.error());
  auto [c, cancel] = base::WithTimeout(ctx, kServiceLimit);
  base::CancelOnExit guard(cancel);
  std::string unit = UnitName(path);
  services::Output out = agent ? opts_.services->UserStop(c, **user, unit) : opts_.services->Stop(c, unit);
  if (!out.ok()) return base::Fail(ServiceError("bootout", word, path, out));
  ipc::HelperConfiguration cfg = HelperConfiguration();
  logging::Info(
      "Stopped successfully",
      {{"type", type}, {"current-uid", cfg.current_uid}, {"current-username", cfg.current_username}, {"path", path}});
  return base::Ok();
}

base::Status Updater::StartService(const base::Context& ctx, const std::string& path, std::string_view type) {
  bool agent = type == op::kStartAgent;
  std::string_view word = agent ? "agent" : "daemon";
  auto user = StepUser(agent);
  if (!user) return base::Fail(user.error());
  auto [c, cancel] = base::WithTimeout(ctx, kServiceLimit);
  base::CancelOnExit guard(cancel);
  std::string unit = UnitName(path);
  // Loading the changed unit file and starting it is what bootstrapping a service does.
  services::Output out = agent ? opts_.services->UserDaemonReload(c, **user) : opts_.services->DaemonReload(c);
  // Start runs only after a successful reload. A failed reload is reported under the same
  // "bootstrap" wording.
  if (out.ok()) out = agent ? opts_.services->UserStart(c, **user, unit) : opts_.services->Start(c, unit);
  if (!out.ok()) return base::Fail(ServiceError("bootstrap", word, path, out));
  // Enabling comes after a successful start. Its error names the unit rather than the path.
  out = agent ? opts_.services->UserEnable(c, **user, unit) : opts_.services->Enable(c, unit);
  if (!out.ok()) return base::Fail(ServiceError("enable", word, unit, out));
  ipc::HelperConfiguration cfg = HelperConfiguration();
  logging::Info("Started successfully", {{"type", type},
                                         {"current-uid", cfg.current_uid},
                                         {"current-username", cfg.current_username},
                                         {"name", unit},
                                         {"path", path}});
  return base::Ok();
}

// Waits for the kind's unit to stop being active, then starts it. The helper kind polls
// kHelperUnit, and every other kind polls kDaemonUnit. Each check sleeps one second on the clock,
// the last check included, for up to five checks. A state other than "active" (letter case
// ignored) ends the polling and leads to a Start. Output without an ActiveState line counts as
// running. A unit that is active at every check is left alone, and Ok is returned. A failed Show
// returns at once.
base::Status Updater::UpdateConfigAndRestart(const base::Context& ctx, int kind) {
  // Multiline, so ^ and $ match at each line; the capture runs to the line's end. Example:
  // "ActiveState=inactive\n" captures "inactive".
  static const re2::RE2 kState(R"((?m)^\s*ActiveState=(.+)$)");
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  std::string label(kind == kUpdateKindHelper ? services::kHelperUnit : services::kDaemonUnit);
  bool running = true;
  for (int check = 0; check < kRestartChecks && running; ++check) {
    services::Output out;
    {
      // The inner scope cancels the check's timeout before the sleep begins.
      auto [c, cancel] = base::WithTimeout(ctx, kServiceLimit);
      base::CancelOnExit guard(cancel);
      out = opts_.services->Show(c, label, "ActiveState");
    }
    if (!out.ok()) {
      return base::Fail(base::Errorf("unable to print daemon '{}' info (stdout: {}) (stderr: {}): {}", label, out.out,
                                     out.err, *out.error));
    }
    std::string state;
    if (re2::RE2::PartialMatch(out.out, kState, &state)) {
      while (!state.empty() && std::isspace(static_cast<unsigned char>(state.back()))) state.pop_back();
      std::string lower = state;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != "active") {
        running = false;
        break;
      }
    }
    if (auto st = base::Sleep(ctx, kRestartPause, clock); !st) {
      return base::Fail(
          base::Errorf("unable to finish waiting for daemon '{}' to not be running: {}", label, st.error()));
    }
  }
  if (running) return base::Ok();
  auto [c, cancel] = base::WithTimeout(ctx, kServiceLimit);
  base::CancelOnExit guard(cancel);
  services::Output out = opts_.services->Start(c, label);
  if (!out.ok()) {
    return base::Fail(base::Errorf("unable to start up daemon '{}' (stdout: {}) (stderr: {}): {}", label, out.out,
                                   out.err, *out.error));
  }
  logging::Info("Daemon started successfully", {{"name", label}});
  return base::Ok();
}

}  // namespace corvane::update
