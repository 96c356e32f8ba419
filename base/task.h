// Threads for tasks. Per-connection tasks are many, so their stacks can be made small.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// 256 KiB: enough for the data path's frames, far below the default 8 MiB reservation.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// A joinable thread; the destructor joins.
class Task {
 public:
  Task() = default;
  // Starts fn on a new thread. stack_size 0 keeps the system default. The name (at most 15
  // characters are kept) shows in debuggers and /proc. When the system cannot make a thread
  // (out of memory or over the process limit) fn does not run and the error says why: the
  // caller refuses the one connection or flow instead of the process going down.
  static Result<Task> TryStart(std::function<void()> fn, std::size_t stack_size = 0, std::string_view name = {});
  // Starts fn on a new thread that nobody joins; the same failure as TryStart.
  static Status TryDetached(std::function<void()> fn, std::size_t stack_size = kSmallStack,
                            std::string_view name = {});
  // For threads the program cannot go on without (a start-up task): as TryStart, but a failure
  // ends the process with a message.
  static Task Start(std::function<void()> fn, std::size_t stack_size = 0, std::string_view name = {});
  static void Detached(std::function<void()> fn, std::size_t stack_size = kSmallStack,
                       std::string_view name = {});

  Task(Task&& o) noexcept;
  Task& operator=(Task&& o) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  bool Joinable() const { return joinable_; }
  void Join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace corvane::base
