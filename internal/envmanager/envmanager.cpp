/*
 * Sets NODE_EXTRA_CA_CERTS for the console user through the service manager. It finds the user,
 * reads the variable's current value, and writes only when the value is unset or names another
 * file in the CA file's own folder, and only after checking that file. Collaborators not given in
 * Options fall back to the system console lookup, systemd and the shared CA path.
 */
#include "internal/envmanager/envmanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/syserror.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"

namespace corvane::envmanager {
namespace {

// Uses lstat, so a link at the path is reported as not a regular file instead of being judged by
// its target. For example, mode 0666 fails as "writable by others (mode 0666)".
base::Status CheckCAFile(const std::string& path, uid_t console_uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  if (st.st_uid != 0 && st.st_uid != console_uid) {
    return base::Fail(fmt::format("owned by user {}, neither root nor the console user", st.st_uid));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return base::Fail(fmt::format("writable by others (mode {:04o})", st.st_mode & 07777));
  return base::Ok();
}

}  // namespace

base::Status SetGlobalEnvironmentVariables(const base::Context& ctx, const Options& given) {
  std::shared_ptr<consoleuser::Lookup> console = given.console ? given.console : consoleuser::NewSystem();
  std::shared_ptr<services::Manager> services = given.services ? given.services : services::NewSystemd();
  const std::string ca_path = given.ca_path.empty() ? xdg::CASharedFilePath() : given.ca_path;

  auto uid = console->ConsoleUser();
  // Root at the console counts as nobody being there, and then the service manager is never asked.
  if (!uid || *uid == 0) return base::Fail("unable to find the console user");

  services::Output cur = services->UserGetEnvironment(ctx, *uid, kNodeExtraCACerts);
  if (!cur.ok()) {
    return base::Fail(base::Errorf("unable to read NODE_EXTRA_CA_CERTS: {}: {}", *cur.error, cur.Combined()));
  }
  const std::string value = cur.out;
  if (value == ca_path) return base::Ok();
  namespace fs = std::filesystem;
  // Only folders are compared. With the CA file at /d/new.pem, a value of /d/old.pem is replaced,
  // a value in any other folder is left alone, and an empty value falls through to be set.
  if (!value.empty() && fs::path(value).parent_path() != fs::path(ca_path).parent_path()) {
    logging::Warn("Skipping setting NODE_EXTRA_CA_CERTS; has differing value", {{"expected", ca_path}, {"current", value}});
    return base::Ok();
  }
  // The file is checked only when a write is about to happen, so a value that already matches
  // succeeds without the check.
  if (auto st = CheckCAFile(ca_path, *uid); !st) {
    return base::Fail(base::Errorf("unable to trust CA file {} for NODE_EXTRA_CA_CERTS: {}", ca_path, st.error()));
  }
  services::Output set = services->UserSetEnvironment(ctx, *uid, kNodeExtraCACerts, ca_path);
  if (!set.ok()) {
    return base::Fail(base::Errorf("unable to set NODE_EXTRA_CA_CERTS to '{}': {}: {}", ca_path, *set.error, set.Combined()));
  }
  logging::Info("Set global environment variable NODE_EXTRA_CA_CERTS", {{"path", ca_path}, {"uid", static_cast<int64_t>(*uid)}});
  return base::Ok();
}

}  // namespace corvane::envmanager
