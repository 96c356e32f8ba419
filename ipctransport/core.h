// What both ends of a channel keep alike: the state under its lock, the two hand-over queues,
// the tasks, and the posting of events to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "internal/logging/log.h"
#include "ipctransport/message.h"
#include "ipctransport/taskgroup.h"

namespace corvane::ipctransport {

// One message on its way to a write loop. The writer waits for the outcome, so a message is
// either written to a live connection or its send fails; never reported sent and then lost.
struct Outgoing {
  struct Outcome {
    base::Chan<base::Status> done{1};
    // The writer stopped waiting (its context ended): the loop must not write it any more.
    std::atomic<bool> abandoned{false};
  };
  int64_t type = 0;
  std::string data;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  // Tells the writer; a no-op after the first call.
  void Finish(base::Status st) { outcome->done.TrySend(std::move(st)); }
};

struct Core {
  Core();

  ipctransport::Status Get() const;
  void Set(ipctransport::Status s);
  // Waits until the owner takes the event or ctx ends.
  void Post(const base::Context& ctx, Message m);
  // The close path: "Closed", then the close error, together within 500 ms.
  void PostClosed(const char* text, int64_t type);
  // The owner's read: a closed queue and error events become errors. *error_event tells which.
  base::Result<Message> Take(const base::Context& ctx, bool* error_event);
  // Hands a message to the write loop and waits for its outcome or the end of ctx.
  base::Status Hand(const base::Context& ctx, int64_t type, std::string payload);

  mutable std::shared_mutex mu;
  ipctransport::Status status = StateNotConnected;
  base::Chan<Message> received{0};
  base::Chan<Outgoing> to_write{0};
  // Cancelled only when the endpoint object goes away; bounds the close-path posts then.
  base::Context teardown = base::Context::Background();
  base::CancelFunc end_teardown;
  TaskGroup tasks;
};

// A warning that a local peer can provoke in a loop (connecting again and again): at most one
// line a second; the next line tells how many were left out under "suppressed".
class RateLimitedWarning {
 public:
  explicit RateLimitedWarning(std::string_view message) : message_(message) {}
  void Log(logging::Attrs attrs = {});

 private:
  std::string_view message_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool logged_ = false;
  uint64_t suppressed_ = 0;
};

// Buffers that held a large frame are given back once the channel has been quiet for kQuiet,
// and large blocks go back to the system when freed: a channel that carried one 3 MiB message
// would otherwise stay megabytes larger while idle. While frames keep coming the loops keep
// their buffers.
inline constexpr std::size_t kKeepBuffer = 64 * 1024;
inline constexpr std::chrono::milliseconds kQuiet{100};
bool IsLarge(const std::string& buffer);
void Release(std::string& buffer);
// Process-wide, done once when the first endpoint starts.
void KeepLargeBlocksReturnable();
// Waits up to kQuiet for the descriptor to become readable (or to fail); false when it stayed
// quiet.
bool ReadableSoon(int fd);

}  // namespace corvane::ipctransport
