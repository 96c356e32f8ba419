#include "base/task.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace corvane::base {

namespace {

struct Start {
  std::function<void()> fn;
  std::string name;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  if (!s->name.empty()) pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->fn();
  return nullptr;
}

pthread_t Spawn(std::function<void()> fn, std::size_t stack_size, std::string_view name, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* s = new Start{std::move(fn), std::string(name)};
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Out of threads: nothing sensible can go on.
    std::fprintf(stderr, "fatal: unable to start thread: error %d\n", rc);
    std::abort();
  }
  return t;
}

}  // namespace

Task Task::Start(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  Task t;
  t.thread_ = Spawn(std::move(fn), stack_size, name, false);
  t.joinable_ = true;
  return t;
}

void Task::Detached(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  Spawn(std::move(fn), stack_size, name, true);
}

Task::Task(Task&& o) noexcept : thread_(o.thread_), joinable_(o.joinable_) { o.joinable_ = false; }

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() {
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
}

}  // namespace corvane::base
