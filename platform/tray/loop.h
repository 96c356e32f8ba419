// The hand-over of work to a native's loop thread: a queue of calls and an eventfd that the
// loop polls beside its own descriptors.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::tray {

class Loop {
 public:
  // fn(live): live is true on the running loop thread, false when the loop is not running
  // and fn runs on the caller's thread instead (no desktop to tell, only the model to keep).
  using Work = std::function<void(bool live)>;

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Readable while work is queued.
  int Fd() const { return fd_; }

  // From the loop thread: begin and end serving.
  void Begin();
  // Runs every queued call (live).
  void RunPending();
  // Stops serving; calls queued so far still run here, later ones run on their callers.
  void End();

  // Runs fn on the loop and waits for it; inline when called on the loop thread itself.
  void Call(const Work& fn);
  // Queues fn without waiting; dropped when the loop does not run.
  void Post(std::function<void()> fn);
  bool Running() const;

 private:
  void Wake();

  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  std::thread::id loop_thread_;
  // Serialises work that runs off the loop (before Begin and after End).
  std::mutex offline_mu_;
};

}  // namespace corvane::tray
