// The tasks of one transport endpoint, joined when the endpoint goes away. Finished tasks are
// reaped whenever a new one starts, so a long-lived client that reconnects often does not
// collect threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace corvane::ipctransport {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Fails, without running fn, when no thread can be made.
  base::Status Go(std::function<void()> fn, std::string_view name, std::size_t stack_size = base::kSmallStack);
  // Joins every task, also those started while waiting. Never call it from a task of the group.
  void Wait();

 private:
  struct Entry {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> tasks_;
};

}  // namespace corvane::ipctransport
