#include "ipctransport/taskgroup.h"

namespace corvane::ipctransport {

void TaskGroup::Go(std::function<void()> fn, std::string_view name, std::size_t stack_size) {
  std::vector<Entry> finished;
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
    tasks_.push_back(Entry{base::Task::Start(
                               [fn = std::move(fn), done] {
                                 fn();
                                 done->store(true);
                               },
                               stack_size, name),
                           done});
  }
  for (auto& e : finished) e.task.Join();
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
