/*
 * Appends log lines to one file through a single background task that runs submitted work in
 * order. Append and Flush block on a promise set by their work item, and Enqueue does not wait.
 * Only that task touches the descriptor and size. Write reopens when the path no longer names the
 * open file, rotates before a line would pass the size limit, and each reopen prunes old backups.
 */
#include "extension/log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <vector>

#include "rotating-log/logger.h"

namespace corvane::extension::log {

namespace {

namespace fs = std::filesystem;

std::string PrefixOf(const std::string& path) {
  fs::path p(path);
  // "corvane.extension.log" has stem "corvane.extension", giving "corvane.extension-".
  return p.stem().string() + "-";
}

// Creates the folder (0700: the extension's files are root's alone) and its missing parents,
// which are left open for reading as system folders are.
void MakeFolder(const std::string& dir) {
  // An empty folder means the path had no folder part.
  if (dir.empty()) return;
  (void)rotatinglog::MakeDirs(fs::path(dir).parent_path().string(), 0755);
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

LogFile::LogFile(std::string path, base::Clock* clock)
    : path_(std::move(path)),
      directory_(fs::path(path_).parent_path().string()),
      backup_prefix_(PrefixOf(path_)),
      clock_(clock ? *clock : base::SystemClock()) {}

// Setting stopping_ under the lock lets Run drain all queued work before it returns, so enqueued
// lines are written before the descriptor closes.
LogFile::~LogFile() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (task_.Joinable()) task_.Join();
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::Submit(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    // The task starts lazily on first submit; doing this under the lock means only one is started.
    if (!task_.Joinable()) task_ = base::Task::Start([this] { Run(); }, base::kSmallStack, "corvane.logfile");
    work_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void LogFile::Run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      // The queue is checked first, so stopping never drops work already submitted.
      if (work_.empty()) return;  // stopping, and everything handed over is done
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

void LogFile::Append(std::string_view line) {
  std::promise<void> written;
  auto done = written.get_future();
  // Borrowing the caller's line view and promise works because Append waits until this item has
  // run.
  Submit([this, line, &written] {
    Write(line);
    written.set_value();
  });
  done.wait();
}

void LogFile::Enqueue(std::string line) {
  // The line is moved into the work item because the caller returns at once.
  Submit([this, line = std::move(line)] { Write(line); });
}

void LogFile::Flush() {
  std::promise<void> flushed;
  auto done = flushed.get_future();
  // One task runs items first in, first out, so this promise is set only after every earlier item.
  Submit([&flushed] { flushed.set_value(); });
  done.wait();
}

void LogFile::Write(std::string_view bytes) {
  if (fd_ < 0 || !IsCurrent()) Reopen();
  if (fd_ < 0) return;
  const auto n = static_cast<int64_t>(bytes.size());
  // size_ >= 1 keeps an empty file from rotating even for an oversized line; limit-1 plus 2 bytes
  // rotates.
  if (size_ >= 1 && size_ + n > kMaxLogFileSize) Rotate();
  int64_t written = 0;
  while (!bytes.empty()) {
    ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    // An error or zero-length write ends the loop, losing the rest, and size_ counts only the
    // bytes written.
    if (w < 1) break;
    written += w;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  size_ += written;
}

bool LogFile::IsCurrent() const {
  struct stat open_file{}, at_path{};
  // lstat rather than stat, so a link or replacement at the path does not count as the open file.
  if (::fstat(fd_, &open_file) != 0 || ::lstat(path_.c_str(), &at_path) != 0) return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

void LogFile::Reopen() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st{};
  if (!directory_.empty() && ::lstat(directory_.c_str(), &st) != 0) MakeFolder(directory_);
  // A link at the log's name is refused, so the file cannot be pointed elsewhere.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // An existing file's size counts toward the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  RemoveStaleBackups(clock_.Now());
}

void LogFile::Rotate() {
  std::string backup =
      (fs::path(directory_) / (backup_prefix_ + rotatinglog::FormatBackupTime(clock_.Now(), false) + ".log")).string();
  if (::rename(path_.c_str(), backup.c_str()) == 0) {
    Reopen();
  } else {
    // Keep writing where we are; the next rotation is tried after another full file.
    size_ = 0;
  }
}

void LogFile::RemoveStaleBackups(std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(directory_.empty() ? "." : directory_.c_str());
  if (d == nullptr) return;
  struct Backup {
    std::chrono::system_clock::time_point time;
    std::string name;
  };
  std::vector<Backup> backups;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto t = rotatinglog::TimeFromName(name, backup_prefix_, ".log");
    if (t) backups.push_back({*t, std::move(name)});
  }
  ::closedir(d);
  // Newest first; equal times keep directory order.
  std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = now - kMaxBackupAge;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // With backups 1 to 5 days old, indices 3 and 4 go; one older than 28 days goes even at index
    // 0.
    if (i >= kMaxBackups || backups[i].time < cutoff) {
      ::unlink((fs::path(directory_) / backups[i].name).c_str());
    }
  }
}

}  // namespace corvane::extension::log
