/*
 * Starts threads with pthread_create, handing each a heap-held record of its function and name.
 * The Try entry points give the creation error back to the caller, while Start and Detached end
 * the process with a message instead. A Task holds one joinable thread and joins it on
 * destruction, Join or move-assignment.
 */
#include "base/task.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/syserror.h"

namespace corvane::base {

namespace {

struct Start {
  std::function<void()> fn;
  std::string name;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  // Linux thread names hold at most 15 characters plus the terminator, and a longer name makes
  // pthread_setname_np fail, so it is cut first.
  if (!s->name.empty()) pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->fn();
  return nullptr;
}

Result<pthread_t> Spawn(std::function<void()> fn, std::size_t stack_size, std::string_view name, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto s = std::make_unique<Start>(Start{std::move(fn), std::string(name)});
  pthread_t t;
  // The record stays owned here until creation succeeds, so a failed pthread_create frees it and
  // fn never runs.
  int rc = pthread_create(&t, &attr, Trampoline, s.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc itself goes to
  // SysError.
  if (rc != 0) return Fail(Wrap(SysError("pthread_create", rc), "unable to start thread"));
  s.release();  // the thread owns it now
  return t;
}

[[noreturn]] void Fatal(const Error& err, std::string_view name) {
  if (name.empty()) {
    std::fprintf(stderr, "fatal: %s\n", err.Message().c_str());
  } else {
    std::fprintf(stderr, "fatal: %s (task %.*s)\n", err.Message().c_str(), static_cast<int>(name.size()), name.data());
  }
  std::abort();
}

}  // namespace

Result<Task> Task::TryStart(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  auto thread = Spawn(std::move(fn), stack_size, name, false);
  if (!thread) return Fail(thread.error());
  Task t;
  t.thread_ = *thread;
  t.joinable_ = true;
  return t;
}

Status Task::TryDetached(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  auto thread = Spawn(std::move(fn), stack_size, name, true);
  if (!thread) return Fail(thread.error());
  return Ok();
}

Task Task::Start(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  auto t = TryStart(std::move(fn), stack_size, name);
  if (!t) Fatal(t.error(), name);
  return std::move(*t);
}

void Task::Detached(std::function<void()> fn, std::size_t stack_size, std::string_view name) {
  if (auto st = TryDetached(std::move(fn), stack_size, name); !st) Fatal(st.error(), name);
}

Task::Task(Task&& o) noexcept : thread_(o.thread_), joinable_(o.joinable_) { o.joinable_ = false; }

// The thread this Task held is joined before it takes the other's, and the source is left
// unjoinable so that only one of them joins.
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
