// The machine's processes: which are running and, for each, what it is, who runs it and how
// it was started. Each detail of a process can fail on its own (the process ended meanwhile,
// or its details are hidden), so each is asked for separately.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::processes {

class Lister {
 public:
  virtual ~Lister() = default;
  // Every process id, ascending.
  virtual base::Result<std::vector<int32_t>> Pids(const base::Context& ctx) = 0;
  // The program's name: the kernel's short name, completed from the first argument when the
  // kernel cut it to 15 characters.
  virtual base::Result<std::string> Name(const base::Context& ctx, int32_t pid) = 0;
  // The arguments joined with blanks; empty for kernel threads.
  virtual base::Result<std::string> Cmdline(const base::Context& ctx, int32_t pid) = 0;
  // The path of the running executable.
  virtual base::Result<std::string> Exe(const base::Context& ctx, int32_t pid) = 0;
  virtual base::Result<int32_t> Ppid(const base::Context& ctx, int32_t pid) = 0;
  // The real user id.
  virtual base::Result<uid_t> Uid(const base::Context& ctx, int32_t pid) = 0;
  // The name of the real user id in the password database.
  virtual base::Result<std::string> Username(const base::Context& ctx, int32_t pid) = 0;
};

// Reads /proc (or another folder laid out like it, for tests).
std::unique_ptr<Lister> NewProc(std::string proc_root = "/proc");

// The user name of a user id in the password database.
base::Result<std::string> LookupUsername(uid_t uid);

// A lister whose processes the test describes; a detail left unset fails with "not available".
class Fake : public Lister {
 public:
  struct Proc {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::optional<std::string> name, cmdline, exe, username;
    std::optional<uid_t> uid;
  };
  void Add(Proc p);
  // Makes Pids fail with this error.
  void FailList(base::Error e);
  // How often Pids was called.
  int ListCalls() const;

  base::Result<std::vector<int32_t>> Pids(const base::Context& ctx) override;
  base::Result<std::string> Name(const base::Context& ctx, int32_t pid) override;
  base::Result<std::string> Cmdline(const base::Context& ctx, int32_t pid) override;
  base::Result<std::string> Exe(const base::Context& ctx, int32_t pid) override;
  base::Result<int32_t> Ppid(const base::Context& ctx, int32_t pid) override;
  base::Result<uid_t> Uid(const base::Context& ctx, int32_t pid) override;
  base::Result<std::string> Username(const base::Context& ctx, int32_t pid) override;

 private:
  base::Result<Proc> Find(int32_t pid) const;
  mutable std::mutex mu_;
  std::map<int32_t, Proc> procs_;
  std::optional<base::Error> list_error_;
  int list_calls_ = 0;
};

}  // namespace corvane::processes
