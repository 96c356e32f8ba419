// The user logged in at the machine's console: the owner of the session in front, who may
// talk to the daemon's menu-bar channel.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::consoleuser {

class Lookup {
 public:
  virtual ~Lookup() = default;
  // Asked anew at each call; nullopt when nobody is logged in at the console.
  virtual std::optional<uid_t> ConsoleUser() = 0;
};

// systemd-logind's active session on seat0 when logind runs; otherwise the newest login on a
// console terminal (a virtual terminal or an X display) in the utmp database.
std::unique_ptr<Lookup> NewSystem();

// The utmp part alone, over the given database file.
std::optional<uid_t> FromUtmp(const std::string& path);

// A lookup whose answer the test sets.
class Fake : public Lookup {
 public:
  explicit Fake(std::optional<uid_t> uid = std::nullopt) : uid_(uid) {}
  std::optional<uid_t> ConsoleUser() override {
    std::lock_guard lock(mu_);
    return uid_;
  }
  void Set(std::optional<uid_t> uid) {
    std::lock_guard lock(mu_);
    uid_ = uid;
  }

 private:
  std::mutex mu_;
  std::optional<uid_t> uid_;
};

}  // namespace corvane::consoleuser
