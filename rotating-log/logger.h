// A log file that is moved aside to a time-stamped backup when the next write would take it
// past its size limit. A background task deletes backups beyond a count or an age and can
// compress them with gzip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"

namespace corvane::rotatinglog {

inline constexpr int64_t kMegabyte = 1024 * 1024;

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Settings, fixed before the first write.
  std::string filename;      // the current log file; a file in the temporary folder when empty
  int max_size = 0;          // mebibytes; 0 means 100
  int max_age = 0;           // days a backup is kept, judged by the time in its name; 0 keeps all
  int max_backups = 0;       // backups kept; 0 keeps all
  bool local_time = false;   // backup names in local time rather than UTC
  bool compress = false;     // gzip backups
  base::Clock* clock = nullptr;  // backup names and ages; the system clock when null

  // Writes the bytes as one unit, rotating first when they would not fit. A write that fails
  // (a full disk) leaves nothing of the unit in the file and counts it as lost; the next write
  // that succeeds is preceded by one line that says how many were lost.
  base::Result<std::size_t> Write(std::string_view data);
  base::Status Close();
  // Starts a new file now, leaving the current one as a backup.
  base::Status Rotate();

  // One pass of the clean-up (what the background task runs on each wake-up).
  base::Status MillRunOnce();

  // Backup naming, exposed for tests and readers of the folder.
  std::string BackupName(std::chrono::system_clock::time_point t) const;
  std::string Filename() const;

 private:
  struct LogInfo {
    std::chrono::system_clock::time_point time;
    std::string name;
  };

  int64_t Limit() const { return (max_size == 0 ? 100 : max_size) * kMegabyte; }
  base::Clock& GetClock() const;
  base::Status OpenExistingOrNew(std::size_t write_len);
  base::Status OpenNew();
  base::Status RotateLocked();
  base::Status CloseLocked();
  void Mill();
  void MillRun();
  base::Result<std::vector<LogInfo>> OldLogFiles() const;
  std::pair<std::string, std::string> PrefixAndExt() const;
  std::string Dir() const;

  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  uint64_t lost_ = 0;  // units lost since the last write that succeeded

  std::mutex mill_mu_;  // one clean-up pass at a time
  std::once_flag mill_once_;
  base::Chan<int> mill_ch_{1};
  base::Task mill_task_;
};

// The line written once writes succeed again: the local time as log lines have it, and the
// number of lines lost.
std::string LostLinesLine(std::chrono::system_clock::time_point t, uint64_t count);
// Creates dir and its missing parents with mode (before the umask).
base::Status MakeDirs(const std::string& dir, mode_t mode);
// Writes all of data to fd, retrying short writes and interruptions.
base::Status WriteFull(int fd, std::string_view data);

// Copies src into a new file dst (which must not exist) and flushes it to disk.
base::Status CopyFile(const std::string& src, const std::string& dst);
// Writes src gzip-compressed to dst with src's mode, then deletes src.
base::Status CompressLogFile(const std::string& src, const std::string& dst);
// The time in a backup's name, "2006-01-02T15-04-05.000", in UTC or local time.
std::string FormatBackupTime(std::chrono::system_clock::time_point t, bool local);
// The time in a backup's name: name = prefix + time + ext.
base::Result<std::chrono::system_clock::time_point> TimeFromName(std::string_view name, std::string_view prefix,
                                                                 std::string_view ext);

}  // namespace corvane::rotatinglog
