// Helpers for the transport's tests and for the packages built on it. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/logging/log.h"
#include "ipctransport/message.h"

namespace corvane::ipctransport::testing {

// Sockets of the tests go to a folder of their own, made once per process and removed at exit,
// never to the daemon's folder.
inline const std::string& TestSocketDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/corvane-ipc-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("/tmp");
    std::string made = tmpl;
    ::chmod(made.c_str(), 0755);  // as the daemon's folder: peers run as other users reach it
    ::setenv("CORVANE_SOCKET_DIR", made.c_str(), 1);
    // The handler runs after the string is gone: it keeps its own copy.
    static char saved[sizeof tmpl];
    std::snprintf(saved, sizeof saved, "%s", tmpl);
    std::atexit([] {
      std::error_code ec;
      if (saved[0] != '\0') std::filesystem::remove_all(saved, ec);
    });
    return made;
  }();
  return dir;
}

// A channel name no other test or process uses.
inline std::string UniqueName(std::string_view tag) {
  (void)TestSocketDir();
  static std::atomic<int> n{0};
  return "corvane-test-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Collects the process-wide logger's lines, debug included, for the life of the object. The
// lines live as long as the logger's sink: a task that took the logger before the capture ended
// may still write a line after it.
class LogCapture {
 public:
  LogCapture()
      : old_(logging::Default()), old_level_(logging::CurrentLevel()), collector_(std::make_shared<Collector>()) {
    logging::Handler::Options opts;
    opts.color = false;
    logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(collector_, opts)));
    logging::StoreLevel(logging::Level::kDebug);
  }
  ~LogCapture() {
    logging::SetDefault(old_);
    logging::StoreLevel(old_level_);
  }
  // True once a line containing `text` was logged, waiting up to `wait`.
  bool Has(std::string_view text, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(collector_->mu);
        for (const auto& l : collector_->lines) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(collector_->mu);
    return collector_->lines;
  }

 private:
  struct Collector : logging::Sink {
    void WriteLine(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  logging::Logger old_;
  logging::Level old_level_;
  std::shared_ptr<Collector> collector_;
};

// Reads items until one satisfies pred (errors are offered as messages with err set), bounded.
template <class Endpoint, class Pred>
std::optional<Message> ReadUntil(Endpoint& ep, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::CancelOnExit guard(cancel);
  for (;;) {
    auto m = ep.ReadWithContext(ctx);
    Message item;
    if (m) {
      item = std::move(*m);
    } else {
      if (ctx.Done()) return std::nullopt;
      item.msg_type = kMsgTransportEvent;
      item.err = m.error();
    }
    if (pred(item)) return item;
    if (!m && item.err->Message() == "the received channel has been closed") return std::nullopt;
  }
}

inline auto IsState(std::string_view s) {
  return [s = std::string(s)](const Message& m) { return !m.err && m.msg_type == kMsgTransportEvent && m.status == s; };
}
inline auto IsError(std::string_view text) {
  return [t = std::string(text)](const Message& m) { return m.err && m.err->Message().find(t) != std::string::npos; };
}
inline auto IsData() {
  return [](const Message& m) { return !m.err && m.msg_type > 0; };
}

// The source tree, from CORVANE_SOURCE_DIR or else from this file's place.
inline std::string SourceDir() {
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR")) return d;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/ipctransport/"));
}

// A child process whose standard output goes to a file; killed if it outlives its limit.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    out_path_ = "/tmp/" + UniqueName("out") + ".txt";
    // Everything the child needs is made before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_path_.c_str());
  }
  // The exit status, or -1 when it had to be killed after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
    return -1;
  }
  std::string Output() const {
    std::ifstream in(out_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the output contains text.
  bool AwaitOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_path_;
};

}  // namespace corvane::ipctransport::testing
