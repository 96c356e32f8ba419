/*
 * Reads process details from a proc-style tree under a configurable root, and offers Fake, an
 * in-memory Lister with the same interface. ProcLister takes the numeric directory names as pids
 * and reads each process's comm, cmdline, exe and status entries. Each call checks the context
 * first, and ReadSmall caps every file read at kMaxProcFile bytes. Fake keeps processes by pid
 * under a mutex, counts Pids calls and can be told to fail listing; a field left unset fails with
 * "not available".
 */
#include "platform/processes/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/syserror.h"

namespace corvane::processes {
namespace {

// Command lines can be long; what lies beyond this is of no use to anyone reading them.
constexpr std::size_t kMaxProcFile = 1 << 20;
// The kernel keeps at most this many characters of a program's name.
constexpr std::size_t kCommLength = 15;

// Turns an error that the context reports into a failure, so each lookup stops before it touches
// any files.
base::Status Alive(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  return base::Ok();
}

base::Result<std::string> ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open " + path, errno));
  std::string out;
  char buf[8192];
  // Stops once kMaxProcFile bytes are gathered; the last read can overshoot by up to 8191 bytes,
  // which the resize below trims. A read interrupted by a signal is retried.
  while (out.size() < kMaxProcFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::SysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxProcFile) out.resize(kMaxProcFile);
  return out;
}

// The value of a "Key:\tvalue..." line of /proc/<pid>/status, first field only.
std::optional<std::string_view> StatusField(std::string_view status, std::string_view key) {
  // The key must start a line and be followed directly by a colon, so "Uid" does not match
  // "UidX:". For "Uid:\t1000\t1001\t1000\t1000" it yields "1000"; a key with nothing after its
  // colon gives an empty view, which ParseNumber then rejects.
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t eol = status.find('\n', pos);
    std::string_view line = status.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      std::size_t b = line.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::string_view{};
      line.remove_prefix(b);
      return line.substr(0, line.find_first_of(" \t"));
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::nullopt;
}

template <class T>
base::Result<T> ParseNumber(std::string_view text, std::string_view what) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects trailing text and empty input, so "12 " and "" fail with the text quoted; from_chars
  // also fails on values out of T's range.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return base::Fail(fmt::format("invalid {} '{}'", what, text));
  }
  return v;
}

class ProcLister final : public Lister {
 public:
  explicit ProcLister(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<int32_t>> Pids(const base::Context& ctx) override {
    if (auto st = Alive(ctx); !st) return base::Fail(st.error());
    DIR* d = ::opendir(root_.c_str());
    if (!d) return base::Fail(base::SysError("open " + root_, errno));
    std::vector<int32_t> pids;
    // Only names made entirely of digits with a value above zero count, so entries such as "self"
    // are skipped, and so is a number too large for int32_t. Sorting gives callers ascending pids
    // whatever the directory order.
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      int32_t pid = 0;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  base::Result<std::string> Name(const base::Context& ctx, int32_t pid) override {
    if (auto st = Alive(ctx); !st) return base::Fail(st.error());
    auto comm = ReadSmall(File(pid, "comm"));
    if (!comm) return base::Fail(comm.error());
    std::string name = std::move(*comm);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // comm holds at most 15 characters, so a shorter name is complete. A cut one such as
    // "systemd-journal" becomes "systemd-journald" when argv0 is
    // /usr/lib/systemd/systemd-journald.
    if (name.size() < kCommLength) return name;
    // The kernel cut the name: the first argument usually holds all of it.
    auto cmd = ReadSmall(File(pid, "cmdline"));
    if (!cmd) return name;
    // argv0 ends at the first NUL and its base name starts after the last slash; it replaces the
    // name only when it is longer and begins with the cut name, so a program whose first argument
    // differs keeps the kernel's name.
    std::string argv0 = cmd->substr(0, cmd->find('\0'));
    std::string base = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    if (base.size() > name.size() && base.compare(0, name.size(), name) == 0) return base;
    return name;
  }

  base::Result<std::string> Cmdline(const base::Context& ctx, int32_t pid) override {
    if (auto st = Alive(ctx); !st) return base::Fail(st.error());
    auto cmd = ReadSmall(File(pid, "cmdline"));
    if (!cmd) return base::Fail(cmd.error());
    std::string out = std::move(*cmd);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    // Trailing NULs go first, so the last argument leaves no trailing space; each separating NUL
    // then becomes one space, e.g. "ls\0-l\0" gives "ls -l".
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
  }

  base::Result<std::string> Exe(const base::Context& ctx, int32_t pid) override {
    if (auto st = Alive(ctx); !st) return base::Fail(st.error());
    std::string link = File(pid, "exe");
    std::string buf(4096, '\0');
    // readlink writes no terminator, so the string is cut down to the n bytes it returned.
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::SysError("readlink " + link, errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  base::Result<int32_t> Ppid(const base::Context& ctx, int32_t pid) override {
    auto v = Status(ctx, pid, "PPid");
    if (!v) return base::Fail(v.error());
    return ParseNumber<int32_t>(*v, "parent process id");
  }

  base::Result<uid_t> Uid(const base::Context& ctx, int32_t pid) override {
    auto v = Status(ctx, pid, "Uid");
    if (!v) return base::Fail(v.error());
    return ParseNumber<uid_t>(*v, "user id");
  }

  base::Result<std::string> Username(const base::Context& ctx, int32_t pid) override {
    auto uid = Uid(ctx, pid);
    if (!uid) return base::Fail(uid.error());
    // The uid used is the first field of the Uid line, and the name comes from the account
    // database.
    return LookupUsername(*uid);
  }

 private:
  std::string File(int32_t pid, std::string_view name) const { return fmt::format("{}/{}/{}", root_, pid, name); }

  // The whole status file is read again for each key, so Ppid and Uid are separate reads that may
  // see the process at different moments.
  base::Result<std::string> Status(const base::Context& ctx, int32_t pid, std::string_view key) {
    if (auto st = Alive(ctx); !st) return base::Fail(st.error());
    auto status = ReadSmall(File(pid, "status"));
    if (!status) return base::Fail(status.error());
    auto v = StatusField(*status, key);
    if (!v) return base::Fail(fmt::format("no {} in status of process {}", key, pid));
    return std::string(*v);
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<Lister> NewProc(std::string proc_root) { return std::make_unique<ProcLister>(std::move(proc_root)); }

base::Result<std::string> LookupUsername(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // Starts at 1 KiB and doubles up to 1 MiB; getpwuid_r reports errors in its return value
    // rather than in errno, and an unknown user is rc 0 with found left null.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(base::SysError(fmt::format("look up user id {}", uid), rc));
    if (!found) return base::Fail(fmt::format("unknown user id {}", uid));
    return std::string(found->pw_name);
  }
}

void Fake::Add(Proc p) {
  std::lock_guard lock(mu_);
  // A later Add with the same pid replaces the earlier process.
  procs_[p.pid] = std::move(p);
}

void Fake::FailList(base::Error e) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(e);
}

int Fake::ListCalls() const {
  std::lock_guard lock(mu_);
  return list_calls_;
}

base::Result<std::vector<int32_t>> Fake::Pids(const base::Context& ctx) {
  if (auto st = Alive(ctx); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  // Counted before the injected error is checked, so failed listings count too; a context error
  // returns before the lock and is not counted.
  ++list_calls_;
  if (list_error_) return base::Fail(*list_error_);
  std::vector<int32_t> out;
  for (const auto& [pid, p] : procs_) out.push_back(pid);
  return out;
}

base::Result<Fake::Proc> Fake::Find(int32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return base::Fail(fmt::format("no process {}", pid));
  // Returns a copy of the stored process, so its fields are read after the lock is released.
  return it->second;
}

namespace {
template <class T>
base::Result<T> Detail(const base::Result<Fake::Proc>& p, std::optional<T> Fake::Proc::*field) {
  if (!p) return base::Fail(p.error());
  if (!((*p).*field)) return base::Fail("not available");
  return *((*p).*field);
}
}  // namespace

base::Result<std::string> Fake::Name(const base::Context&, int32_t pid) { return Detail(Find(pid), &Proc::name); }
base::Result<std::string> Fake::Cmdline(const base::Context&, int32_t pid) { return Detail(Find(pid), &Proc::cmdline); }
base::Result<std::string> Fake::Exe(const base::Context&, int32_t pid) { return Detail(Find(pid), &Proc::exe); }
base::Result<std::string> Fake::Username(const base::Context&, int32_t pid) {
  return Detail(Find(pid), &Proc::username);
}
base::Result<uid_t> Fake::Uid(const base::Context&, int32_t pid) { return Detail(Find(pid), &Proc::uid); }
// ppid is read directly rather than through Detail, so it fails only when the process is missing.
base::Result<int32_t> Fake::Ppid(const base::Context&, int32_t pid) {
  auto p = Find(pid);
  if (!p) return base::Fail(p.error());
  return p->ppid;
}

}  // namespace corvane::processes
