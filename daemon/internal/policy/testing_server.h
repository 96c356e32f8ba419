// A loopback TCP server for tests and benchmarks: each connection is read until the end of a
// request head (or of the stream), answered with a fixed reply and closed; what each
// connection sent is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/task.h"

namespace corvane::daemon::policy::testing {

class ReplyServer {
 public:
  explicit ReplyServer(std::string reply) : reply_(std::move(reply)) {
    ln_ = std::move(*base::ListenTcp("127.0.0.1:0"));
    task_ = base::Task::Start([this] {
      for (;;) {
        auto c = ln_->Accept(base::Context::Background());
        if (!c) return;
        std::string got;
        char buf[4096];
        (*c)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        {
          std::lock_guard lock(mu_);
          received_.push_back(got);
        }
        (void)(*c)->Write(reply_);
        (*c)->Close();
      }
    });
  }
  ~ReplyServer() {
    ln_->Close();
    task_.Join();
  }
  uint16_t Port() const { return ln_->Port(); }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::string reply_;
  std::unique_ptr<base::Listener> ln_;
  base::Task task_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace corvane::daemon::policy::testing
