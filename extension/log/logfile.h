// One log file of the extension or the control library: lines are appended through plain
// writes in the order they were handed over, the file is moved aside to a time-stamped backup
// before a line would take it past 10 MiB, and at most the three newest backups of the last 28
// days are kept. A file deleted or replaced behind our back is noticed at the next line, which
// starts a fresh file. Failures never reach the caller: a line that cannot be written is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/task.h"

namespace corvane::extension::log {

// A file is rotated before a line would take it past this size (a file of exactly this size
// is not rotated).
inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;
// Backups kept: the newest few, and none older than the age limit.
inline constexpr std::size_t kMaxBackups = 3;
inline constexpr std::chrono::seconds kMaxBackupAge{2419200};  // 28 days

class LogFile {
 public:
  // Opens nothing: the first line opens (and if need be creates) the file. The clock names
  // and ages backups (the system clock when null).
  explicit LogFile(std::string path, base::Clock* clock = nullptr);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the line and returns once it is in the file (or lost).
  void Append(std::string_view line);
  // Hands the line over and returns at once; it is written after every line handed over
  // before it.
  void Enqueue(std::string line);
  // Returns once every line handed over so far has been dealt with.
  void Flush();

  const std::string& Path() const { return path_; }
  // "corvane.extension-" for corvane.extension.log.
  const std::string& BackupPrefix() const { return backup_prefix_; }

 private:
  void Submit(std::function<void()> work);
  void Run();
  void Write(std::string_view bytes);
  bool IsCurrent() const;
  void Reopen();
  void Rotate();
  void RemoveStaleBackups(std::chrono::system_clock::time_point now);

  const std::string path_;
  const std::string directory_;
  const std::string backup_prefix_;
  base::Clock& clock_;

  // Only the queue's task touches these.
  int fd_ = -1;
  int64_t size_ = 0;

  // The serial queue: one task takes the work in order.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  base::Task task_;
};

}  // namespace corvane::extension::log
