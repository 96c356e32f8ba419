#include "platform/tray/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace corvane::tray {

Loop::Loop() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    std::perror("tray: eventfd");
    std::abort();
  }
}

Loop::~Loop() {
  if (fd_ >= 0) ::close(fd_);
}

void Loop::Wake() {
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Loop::Begin() {
  std::lock_guard lock(mu_);
  running_ = true;
  loop_thread_ = std::this_thread::get_id();
}

bool Loop::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Loop::RunPending() {
  uint64_t n;
  while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void Loop::End() {
  RunPending();
  std::unique_lock lock(mu_);
  running_ = false;
  loop_thread_ = {};
  // Anything queued between the last run and now still runs, on this thread.
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void Loop::Call(const Work& fn) {
  std::unique_lock lock(mu_);
  if (running_ && loop_thread_ == std::this_thread::get_id()) {
    lock.unlock();
    fn(true);
    return;
  }
  if (!running_) {
    lock.unlock();
    std::lock_guard offline(offline_mu_);
    fn(false);
    return;
  }
  bool done = false;
  queue_.push_back([&] {
    fn(true);
    std::lock_guard l(mu_);
    done = true;
    done_cv_.notify_all();
  });
  Wake();
  done_cv_.wait(lock, [&] { return done; });
}

void Loop::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!running_) return;
  queue_.push_back(std::move(fn));
  Wake();
}

}  // namespace corvane::tray
