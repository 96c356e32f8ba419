// Helpers for tests and benchmarks of the multiplexer: an echo service for accepted streams
// and a driver that sends pattern data on many streams and checks the echo.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/task.h"
#include "yamux/session.h"

namespace corvane::yamux::testing {

// Byte i of stream k; streams differ, so crossed data shows.
inline std::string Pattern(int k, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(k) * 13 + i / 251) % 256);
  return s;
}

// Echoes every stream the session accepts until the stream ends, then closes it.
class EchoServer {
 public:
  explicit EchoServer(Session& s) : session_(s) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    accept_ = base::Task::Start([this] { AcceptLoop(); });
  }
  ~EchoServer() { Stop(); }
  // Stops accepting, closes the streams being echoed and waits for their tasks.
  void Stop() {
    cancel_();
    accept_ = {};
    std::vector<base::Task> tasks;
    {
      std::lock_guard lock(mu_);
      for (auto& s : streams_) s->Close();
      tasks.swap(tasks_);
    }
  }
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      auto st = session_.Accept(ctx_);
      if (!st) return;
      accepted_.fetch_add(1);
      std::shared_ptr<Stream> s(std::move(*st));
      std::lock_guard lock(mu_);
      streams_.push_back(s);
      tasks_.push_back(base::Task::Start([s] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = s->Read(buf);
          if (!n || *n == 0) break;
          if (!s->Write(std::string_view(buf.data(), *n))) break;
        }
        s->Close();
      }, base::kSmallStack));
    }
  }
  Session& session_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Task accept_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::mutex mu_;
  std::vector<base::Task> tasks_;
  std::atomic<int> accepted_{0};
};

// Opens n streams, sends m pattern bytes on each in chunks, half-closes, reads the echo back
// and compares. Returns the first failure's text, or "" when every stream came back intact.
inline std::string DriveEcho(Session& session, int n, std::size_t m, std::size_t chunk = 64 * 1024) {
  std::mutex mu;
  std::string failure;
  auto fail = [&](std::string f) {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = std::move(f);
  };
  std::vector<base::Task> tasks;
  for (int k = 0; k < n; ++k) {
    tasks.push_back(base::Task::Start([&, k] {
      auto opened = session.Open();
      if (!opened) return fail("open: " + opened.error().Message());
      std::shared_ptr<Stream> s(std::move(*opened));
      const std::string data = Pattern(k, m);
      base::Task writer = base::Task::Start([&, s] {
        for (std::size_t off = 0; off < data.size(); off += chunk) {
          if (auto w = s->Write(std::string_view(data).substr(off, chunk)); !w) {
            return fail("write: " + w.error().Message());
          }
        }
        if (auto c = s->CloseWrite(); !c) fail("close write: " + c.error().Message());
      }, base::kSmallStack);
      std::string got;
      got.reserve(m);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto r = s->Read(buf);
        if (!r) {
          fail("read: " + r.error().Message());
          break;
        }
        if (*r == 0) break;
        got.append(buf.data(), *r);
      }
      writer.Join();
      s->Close();
      if (got != data) fail("stream " + std::to_string(k) + ": echo differs (" + std::to_string(got.size()) + " of " +
                            std::to_string(data.size()) + " bytes)");
    }, base::kSmallStack));
  }
  tasks.clear();
  return failure;
}

}  // namespace corvane::yamux::testing
