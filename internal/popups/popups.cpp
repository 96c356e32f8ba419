#include "internal/popups/popups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/syserror.h"
#include "internal/icons/icons.h"
#include "internal/logging/log.h"

namespace corvane::popups {

namespace {

// A folder of ours only: made 0700 when missing, refused when it is a link, belongs to
// someone else or others may enter it (then another user could swap the files dialogs show).
base::Status OwnDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir " + path, errno));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat " + path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return base::Fail(base::Errorf("{} is not a private folder of this user", path));
  }
  return base::Ok();
}

std::string DefaultTempDir() {
  auto dir = UserIconDir();
  if (!dir) {
    logging::Warn("Unable to prepare the icon folder", {dir.error()});
    // Creating the icon in it then fails with the reason.
    return "/nonexistent/corvane-icons";
  }
  return *dir;
}

void DefaultFatal(const base::Error& err) {
  logging::Error(err.Message());
  // Called from any task: end without running destructors under the others' feet.
  std::fflush(nullptr);
  std::_Exit(1);
}

bool IsFileNotExist(const base::Error& err) { return base::Is(err, dialogs::ErrFileNotExist()); }

}  // namespace

base::Result<std::string> UserIconDir() {
  std::string base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    base = std::string(run) + "/corvane";
  } else {
    const char* t = std::getenv("TMPDIR");
    base = fmt::format("{}/corvane-{}", (t == nullptr || *t == '\0') ? "/tmp" : t, ::geteuid());
  }
  if (auto r = OwnDir(base); !r) return base::Fail(r.error());
  std::string icons = base + "/icons";
  if (auto r = OwnDir(icons); !r) return base::Fail(r.error());
  return icons;
}

std::string ArchiveTimestamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}-{:02}-{:04}_{:02}-{:02}-{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string Popups::ProposedArchiveName(std::chrono::system_clock::time_point now) {
  return "corvane_logs_" + ArchiveTimestamp(now) + ".tar.gz";
}

Popups::Popups(std::shared_ptr<dialogs::Dialogs> dialogs, Options opts)
    : dialogs_(std::move(dialogs)), opts_(std::move(opts)) {
  if (!opts_.temp_dir) opts_.temp_dir = DefaultTempDir;
  if (!opts_.fatal) opts_.fatal = DefaultFatal;
}

std::string Popups::TempDir() const { return opts_.temp_dir(); }

std::string Popups::IconPath() const {
  std::lock_guard lock(mu_);
  return icon_path_;
}

dialogs::Decoration Popups::Decoration() const {
  return dialogs::Decoration{.title = std::string(kTitle), .icon_path = IconPath(), .ok_label = "OK",
                             .cancel_label = "Cancel"};
}

void Popups::ShowPopup(std::string_view severity, std::string_view message) {
  dialogs::MessageKind kind;
  if (severity == "info") {
    kind = dialogs::MessageKind::kInfo;
  } else if (severity == "error") {
    kind = dialogs::MessageKind::kError;
  } else if (severity == "warning") {
    kind = dialogs::MessageKind::kWarning;
  } else {
    logging::Error("Unknown severity passed to show popup", {{"severity", severity}});
    return;
  }
  const base::Context& ctx = opts_.ctx;
  // Before the session made the icon: a dialog without its icon file makes it first.
  if (IconPath().empty()) CreateIconOrStop();
  auto r = dialogs_->Message(ctx, kind, message, Decoration());
  if (!r && IsFileNotExist(r.error())) {
    CreateIconOrStop();
    r = dialogs_->Message(ctx, kind, message, Decoration());
  }
  // A dialog closed because the session ends is no failure to report.
  if (!r && !ctx.Done()) logging::Error("Unable to show popup", {{"severity", severity}, r.error()});
}

base::Result<bool> Popups::ShowQuestionPopup(std::string_view question) {
  const base::Context& ctx = opts_.ctx;
  if (IconPath().empty()) CreateIconOrStop();
  auto r = dialogs_->Question(ctx, question, Decoration());
  if (!r && IsFileNotExist(r.error())) {
    CreateIconOrStop();
    r = dialogs_->Question(ctx, question, Decoration());
  }
  if (!r) return base::Fail(r.error());
  return *r;
}

base::Result<std::string> Popups::ShowTextEntry(std::string_view prompt) {
  auto r = dialogs_->TextEntry(opts_.ctx, prompt, Decoration());
  if (!r) return base::Fail(r.error());
  return r->value_or("");
}

base::Result<std::string> Popups::ShowSaveDialog() {
  base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock();
  auto r = dialogs_->SaveFile(opts_.ctx, ProposedArchiveName(clock.Now()),
                              {dialogs::FileFilter{"Tar GZ Archives", {"*.tar.gz", "*.tgz"}}});
  if (!r) return base::Fail(r.error());
  return r->value_or("");
}

base::Status Popups::CreateIcon() {
  // A fresh owner-only file whose name ends in random digits. O_EXCL with O_NOFOLLOW: in a
  // shared folder another user's file or link of the same name is never reused.
  std::string dir = TempDir();
  std::string path;
  int fd = -1;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = fmt::format("{}/{}{}.png", dir, kIconPrefix, rng() % 1000000000);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(base::Errorf("unable to create temp file: {}", base::SysError(path, errno)));
  std::string_view bytes = icons::InfoBytes();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = base::Errorf("unable to write temp file: {}", base::SysError(path, n < 0 ? errno : EIO));
      ::close(fd);
      return base::Fail(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mu_);
    icon_path_ = path;
  }
  logging::Debug("Icon temp file created", {{"path", path}});
  ::close(fd);
  return base::Ok();
}

void Popups::CreateIconOrStop() {
  if (auto r = CreateIcon(); !r) opts_.fatal(r.error());
}

void Popups::RemoveIcon() {
  std::string path = IconPath();
  if (!path.empty()) ::unlink(path.c_str());
}

void Popups::CleanupTempIcons() {
  std::string dir = TempDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logging::Warn("Unable to read temp dir", {{"path", dir}, base::SysError(dir, errno)});
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kIconPrefix)) continue;
    std::string full = dir + "/" + std::string(name);
    // Not following links or descending: only our own files are meant, and a folder is left.
    // A file of another user (a folder given that others share) is never ours to delete.
    struct stat st{};
    if (::lstat(full.c_str(), &st) == 0 && st.st_uid != ::geteuid()) continue;
    if (::unlink(full.c_str()) != 0) {
      logging::Warn("Unable to remove temp file", {{"path", full}, base::SysError(full, errno)});
    }
  }
  ::closedir(d);
}

}  // namespace corvane::popups
