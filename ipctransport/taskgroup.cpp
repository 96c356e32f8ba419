/*
 * Starts and joins the group's tasks. Go clears out entries whose done flag is set and starts the
 * new task under the mutex. Wait keeps taking the whole list and joining it until no task is left.
 */
#include "ipctransport/taskgroup.h"

namespace corvane::ipctransport {

base::Status TaskGroup::Go(std::function<void()> fn, std::string_view name, std::size_t stack_size) {
  std::vector<Entry> finished;
  base::Status status;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = base::Task::TryStart(
        [fn = std::move(fn), done] {
          fn();
          done->store(true);
        },
        stack_size, name);
    if (task) {
      tasks_.push_back(Entry{std::move(*task), done});
    } else {
      status = base::Fail(task.error());
    }
  }
  // The join happens after the lock is released. These tasks have already set done, so a slow
  // thread exit cannot stall other callers of Go.
  for (auto& e : finished) e.task.Join();
  return status;
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& e : all) e.task.Join();
  }
}

}  // namespace corvane::ipctransport
