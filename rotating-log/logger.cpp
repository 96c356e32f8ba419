/*
 * Implements Logger. Write appends each unit to an open descriptor under mu_, opening or rotating
 * first so the file stays within Limit(), and counts lost units so the next write that succeeds
 * reports them. Rotation renames the current file to a backup named by the clock's time, or copies
 * it when the rename fails, then opens a fresh file with the old file's mode. Every open and
 * rotation wakes one background task through a one-slot channel, and that task runs MillRunOnce.
 * MillRunOnce finds backups by parsing their names, deletes those past the count or age, and gzips
 * the rest. mu_ guards the descriptor and counters and mill_mu_ guards a clean-up pass, so a write
 * does not wait for a pass to finish.
 */
#include "rotating-log/logger.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/syserror.h"
#include "base/time.h"

namespace corvane::rotatinglog {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Keeps a descriptor closed on every way out.
struct Fd {
  // -1 means nothing is owned; the destructor closes only a descriptor that is still held.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor to the caller, who can then close it and check that close's error; the
  // destructor then does nothing.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

// Each write may take only part of data, so the written prefix is dropped and the rest is retried;
// EINTR retries without progress. Any other error returns with an unknown amount already written.
base::Status WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// Creates each prefix up to the next slash: for "/var/log/x" it tries "/var", then "/var/log",
// then "/var/log/x". The search starts past index 0, so a leading slash never yields an empty
// prefix. EEXIST is ignored because an existing prefix is fine, but the final stat still requires
// dir itself to be a directory, so a regular file at dir fails with ENOTDIR.
base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::SysError("mkdir " + path, errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::SysError("mkdir " + dir, ENOTDIR));
  return base::Ok();
}

// "2006-01-02T15-04-05.000"
std::string FormatBackupTime(TimePoint t, bool local) {
  // Flooring rather than truncating keeps the millisecond part in 0..999 even for times before the
  // epoch; e.g. 23:30:00.123 UTC gives "...T23-30-00.123".
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[40];
  // All fields are zero-padded to fixed widths, so the time part has exactly the 23-character
  // shape ParseBackupTime requires.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

namespace {

// The shape check runs first so num can read digits without further checks. year_month_day::ok
// then rejects impossible dates such as 02-30, or 02-29 outside leap years. Every failure gives
// the same error, which OldLogFiles takes to mean "not a backup".
base::Result<TimePoint> ParseBackupTime(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("parsing time {:?}: cannot parse as backup time", std::string(s))); };
  // Exactly "dddd-dd-ddTdd-dd-dd.ddd".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return bad();
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return bad();
  }
  // Reads n digits starting at offset at; e.g. num(5, 2) on "2026-03-01T..." gives 3.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2),
      ms = num(20, 3);
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // Years 0-9999 reach past the clock's range: such a name is held at the range's end.
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(se) + std::chrono::milliseconds(ms);
  return base::Time(t).ToTimePoint();
}

}  // namespace

// Closing the channel makes Recv in MillRun return false, so the task ends. Joining it before the
// members are destroyed keeps a running pass from using a destroyed Logger. Only then is the file
// closed under mu_, and any close error is dropped.
Logger::~Logger() {
  mill_ch_.Close();
  if (mill_task_.Joinable()) mill_task_.Join();
  std::lock_guard lock(mu_);
  (void)CloseLocked();
}

base::Clock& Logger::GetClock() const { return clock ? *clock : base::SystemClock(); }

// With no filename set, the log is "<program>-rotating.log" in $TMPDIR, or in /tmp when TMPDIR is
// unset or empty. The name is recomputed on every call.
std::string Logger::Filename() const {
  if (!filename.empty()) return filename;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  return dir + "/" + program_invocation_short_name + "-rotating.log";
}

// Empty for a bare name such as "x.log"; OldLogFiles then reads ".".
std::string Logger::Dir() const { return fs::path(Filename()).parent_path().string(); }

// Splits at the last dot of the base name only: "dir/corvane.agent.log" gives ("corvane.agent-",
// ".log"), and "plain" gives ("plain-", ""). The dash sits where the current name has its
// extension's dot or its end, so the current log never matches a backup name.
std::pair<std::string, std::string> Logger::PrefixAndExt() const {
  std::string base = fs::path(Filename()).filename().string();
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  return {prefix, ext};
}

std::string Logger::BackupName(TimePoint t) const {
  auto [prefix, ext] = PrefixAndExt();
  fs::path dir = fs::path(Filename()).parent_path();
  return (dir / (prefix + FormatBackupTime(t, local_time) + ext)).string();
}

// The length check comes before any open, so a unit longer than the limit is refused without
// creating the file and without counting as lost. The file is then opened (on the first write or
// after Close), and rotated when size_ plus len would pass the limit. A unit that ends exactly at
// Limit() stays in the current file.
base::Result<std::size_t> Logger::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  if (len > Limit()) {
    return base::Fail(fmt::format("write length {} exceeds maximum file size {}", len, Limit()));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) {
      ++lost_;
      return base::Fail(st.error());
    }
  }
  if (size_ + len > Limit()) {
    if (auto st = RotateLocked(); !st) {
      ++lost_;
      return base::Fail(st.error());
    }
  }
  // Lines lost before are reported first, in the same write, so the report and the line
  // reach the file together or not at all.
  std::string with_report;
  std::string_view out = data;
  if (lost_ > 0) {
    with_report = LostLinesLine(GetClock().Now(), lost_);
    with_report.append(data);
    out = with_report;
  }
  std::size_t written = 0;
  // A short write continues from where it stopped; only an error ends the loop early.
  while (written < out.size()) {
    ssize_t n = ::write(fd_, out.data() + written, out.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A full disk takes part of a line: the part is cut off again, so the file holds whole
      // lines only, and the line is counted as lost.
      if (written > 0) {
        // Every write goes through this descriptor under mu_, so the torn bytes are the last bytes
        // of the file and are cut from its end. The seek that follows moves the position back to
        // the new end, so the next write leaves no hole. Once the cut succeeds, written is reset
        // and size_ stays as it was.
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end >= static_cast<off_t>(written) && ::ftruncate(fd_, end - static_cast<off_t>(written)) == 0) {
          (void)::lseek(fd_, 0, SEEK_END);
          written = 0;
        }
      }
      // If the seek or cut failed, the torn bytes stay in the file and are counted in size_. The
      // unit, with any report in front of it, counts as one more lost, so the earlier count
      // carries over into the next report.
      size_ += static_cast<int64_t>(written);
      ++lost_;
      return base::Fail(base::SysError("write " + Filename(), err));
    }
    written += static_cast<std::size_t>(n);
  }
  // Success clears the lost count and returns data's length, without the report's extra bytes.
  size_ += static_cast<int64_t>(written);
  lost_ = 0;
  return data.size();
}

// Always uses local time, whatever local_time says, in the form "Mar  1 10:00:00". If strftime
// fails, n is 0 and the stamp is empty.
std::string LostLinesLine(std::chrono::system_clock::time_point t, uint64_t count) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  return fmt::format("{} WRN Log lines lost while the log file could not be written count={}\n",
                     std::string_view(stamp, n), count);
}

base::Status Logger::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

// fd_ is cleared before close, so even a failed close leaves the logger closed and the next Write
// reopens the file.
base::Status Logger::CloseLocked() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::SysError("close " + Filename(), errno));
  return base::Ok();
}

base::Status Logger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

// The old descriptor is closed before OpenNew renames the file. Clean-up is woken only once the
// new file exists, so the fresh backup is among the files it lists. On failure fd_ stays -1, so
// the next Write tries to open again.
base::Status Logger::RotateLocked() {
  if (auto st = CloseLocked(); !st) return st;
  if (auto st = OpenNew(); !st) return st;
  Mill();
  return base::Ok();
}

// Wakes clean-up on every open, the first included, so old backups are handled at start-up. A
// missing file is created fresh. An existing file that this unit would bring to the limit or past
// it is rotated at once; this is >= here, while Write itself rotates only on >. A file that cannot
// be opened for appending is moved aside by OpenNew instead. size_ starts from the file's current
// length.
base::Status Logger::OpenExistingOrNew(std::size_t write_len) {
  Mill();
  const std::string name = Filename();
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Fail(fmt::format("error getting log file info: {}", base::SysError("stat " + name, errno)));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= Limit()) return RotateLocked();
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return base::Ok();
}

// Moves any existing file to a backup named by the clock's current time, and the new file takes
// the old file's permission bits (0600 when there was no file); the open mode is still subject to
// the umask. When the rename fails, the content is copied and the original is emptied by O_TRUNC
// below. When the copy fails too, the file is left untouched and both errors are returned.
base::Status Logger::OpenNew() {
  const std::string name = Filename();
  if (auto st = MakeDirs(Dir(), 0755); !st) {
    return base::Fail(fmt::format("can't make directories for new logfile: {}", st.error()));
  }
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName(GetClock().Now());
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      base::Error rename_err = base::SysError("rename " + name, errno);
      if (auto c = CopyFile(name, backup); !c) {
        return base::Fail(base::Errorf("unable to copy file: {} (rename error: {})", c.error(), rename_err.Message()));
      }
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Fail(fmt::format("can't open new logfile: {}", base::SysError("open " + name, errno)));
  }
  fd_ = fd;
  size_ = 0;
  return base::Ok();
}

// The task starts on the first call and only once. The result of TrySend on the one-slot channel
// is ignored: a wake-up that finds one already pending adds nothing, and the pending pass lists
// the folder afresh anyway.
void Logger::Mill() {
  std::call_once(mill_once_, [this] { mill_task_ = base::Task::Start([this] { MillRun(); }, base::kSmallStack, "log-mill"); });
  (void)mill_ch_.TrySend(1);
}

void Logger::MillRun() {
  // The task's own handle: a process that ends while the mill works destroys the shared
  // root context's static handle under it.
  const base::Context ctx = base::Context::Background();
  // Each wake-up runs one pass, and its errors are dropped because no caller waits for them. The
  // loop ends once the destructor closes the channel.
  while (mill_ch_.Recv(ctx)) {
    (void)MillRunOnce();
  }
}

// Keeps entries that are not directories and whose names parse as prefix + time + ext, or the same
// followed by ".gz". Names that do not parse, such as another log's backups sharing the prefix,
// are skipped. lstat judges a symbolic link by itself, not by its target. The result is sorted
// newest first, which the count rule in MillRunOnce relies on, and names are relative to Dir().
base::Result<std::vector<Logger::LogInfo>> Logger::OldLogFiles() const {
  const std::string dir = Dir();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return base::Fail(fmt::format("can't read log file directory: {}", base::SysError("open " + dir, errno)));
  auto [prefix, ext] = PrefixAndExt();
  std::vector<LogInfo> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    std::string full = (fs::path(dir) / name).string();
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto t = TimeFromName(name, prefix, ext);
    if (!t) t = TimeFromName(name, prefix, ext + ".gz");
    if (t) out.push_back({*t, name});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const LogInfo& a, const LogInfo& b) { return a.time > b.time; });
  return out;
}

// With nothing configured, the folder is not even listed. Candidates pass the count rule, then the
// age rule on what the count kept, then compression on what both kept. Removals run before
// compression, so no file is compressed only to be deleted. The first error is returned, but every
// removal and compression is still tried.
base::Status Logger::MillRunOnce() {
  if (max_backups == 0 && max_age == 0 && !compress) return base::Ok();
  std::lock_guard lock(mill_mu_);
  auto files = OldLogFiles();
  if (!files) return base::Fail(files.error());
  std::vector<LogInfo> remaining = std::move(*files);
  std::vector<LogInfo> remove;
  // Walking newest first, a backup and its ".gz" twin share one key in preserved, so they count as
  // one. Once more than max_backups keys have been seen, that file and every older one go. E.g.
  // with 3: 02-28, 02-27 (.log and .gz) and 02-26 are kept, and 02-25 and 02-24 are removed.
  if (max_backups > 0 && static_cast<int>(remaining.size()) > max_backups) {
    std::set<std::string> preserved;
    std::vector<LogInfo> kept;
    for (auto& f : remaining) {
      std::string fn = f.name;
      if (fn.size() > 3 && fn.ends_with(".gz")) fn.resize(fn.size() - 3);
      preserved.insert(fn);
      if (static_cast<int>(preserved.size()) > max_backups) {
        remove.push_back(f);
      } else {
        kept.push_back(f);
      }
    }
    remaining = std::move(kept);
  }
  if (max_age > 0) {
    // In seconds, which hold any number of days: in the clock's nanoseconds a long age would
    // wrap the cut-off into the future and remove every backup.
    const base::Time now(GetClock().Now());
    const auto cutoff = base::Time::FromUnix(now.Unix() - int64_t{86400} * max_age, now.Nanosecond()).ToTimePoint();
    std::vector<LogInfo> kept;
    for (auto& f : remaining) {
      // Age comes from the time in the name, not from the file's modification time, and a backup
      // exactly at the cut-off stays.
      if (f.time < cutoff) {
        remove.push_back(f);
      } else {
        kept.push_back(f);
      }
    }
    remaining = std::move(kept);
  }
  std::vector<LogInfo> to_compress;
  if (compress) {
    for (auto& f : remaining) {
      if (!f.name.ends_with(".gz")) to_compress.push_back(f);
    }
  }
  std::optional<base::Error> first;
  const fs::path dir = Dir();
  for (auto& f : remove) {
    std::string p = (dir / f.name).string();
    // ENOENT is not an error, because the file may already be gone.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) first = base::SysError("remove " + p, errno);
  }
  for (auto& f : to_compress) {
    std::string p = (dir / f.name).string();
    // CompressLogFile deletes the uncompressed file only after the .gz is complete.
    if (auto st = CompressLogFile(p, p + ".gz"); !st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

// The size check catches a prefix and extension that overlap: "a.log" starts with "a." and ends
// with ".log" but is shorter than both together. An empty time part reaches ParseBackupTime and
// fails there.
base::Result<TimePoint> TimeFromName(std::string_view name, std::string_view prefix, std::string_view ext) {
  if (!name.starts_with(prefix)) return base::Fail("mismatched prefix");
  if (!name.ends_with(ext)) return base::Fail("mismatched extension");
  if (name.size() < prefix.size() + ext.size()) return base::Fail("mismatched extension");
  return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

// O_EXCL makes an existing dst an error instead of overwriting it, and dst is created 0644
// whatever src's mode is. Both descriptors are closed through Fd on every return, and fsync
// flushes the copy before OpenNew empties the original.
base::Status CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::Fail(base::Errorf("unable to open source file '{}': {}", src, base::SysError("open", errno)));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.fd < 0) {
    return base::Fail(base::Errorf("unable to open destination file '{}': {}", dst, base::SysError("open", errno)));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("unable to copy src contents into dst file: {}", base::SysError("read", errno)));
    if (n == 0) break;
    if (auto st = WriteFull(out.fd, std::string_view(buf, static_cast<std::size_t>(n))); !st) {
      return base::Fail(base::Errorf("unable to copy src contents into dst file: {}", st.error()));
    }
  }
  if (::fsync(out.fd) != 0) return base::Fail(base::SysError("sync " + dst, errno));
  return base::Ok();
}

// dst gets src's permission bits, and any existing dst is truncated. The raw format with the gzip
// filter writes a single gzip stream of the file's bytes, and a last block of 1 byte keeps
// libarchive from padding the output.
base::Status CompressLogFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::Fail(fmt::format("failed to open log file: {}", base::SysError("open " + src, errno)));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return base::Fail(fmt::format("failed to stat log file: {}", base::SysError("stat " + src, errno)));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.fd < 0) {
    return base::Fail(fmt::format("failed to open compressed log file: {}", base::SysError("open " + dst, errno)));
  }
  // Every failure after dst is open deletes the partial dst, so a later pass never finds a
  // half-written ".gz".
  auto fail = [&](std::string why) {
    ::unlink(dst.c_str());
    return base::Fail(fmt::format("failed to compress log file: {}", why));
  };
  archive* a = archive_write_new();
  archive_entry* entry = archive_entry_new();
  auto cleanup = [&] {
    archive_entry_free(entry);
    archive_write_free(a);
  };
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_raw(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, out.fd) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "archive setup failed";
    cleanup();
    return fail(why);
  }
  archive_entry_set_filetype(entry, AE_IFREG);
  if (archive_write_header(a, entry) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "header failed";
    cleanup();
    return fail(why);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cleanup();
      return fail(base::SysError("read " + src, errno).Message());
    }
    if (n == 0) break;
    // archive_write_data returns the number of bytes it took; anything short of n is a failure.
    if (archive_write_data(a, buf, static_cast<std::size_t>(n)) != n) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "write failed";
      cleanup();
      return fail(why);
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "close failed";
    cleanup();
    return fail(why);
  }
  cleanup();
  // close is checked here because a deferred write error may surface only there. src is deleted
  // last; if that fails, dst is removed so the uncompressed backup remains the only copy.
  if (::close(out.Release()) != 0) return fail(base::SysError("close " + dst, errno).Message());
  ::close(in.Release());
  if (::unlink(src.c_str()) != 0) return fail(base::SysError("remove " + src, errno).Message());
  return base::Ok();
}

}  // namespace corvane::rotatinglog
