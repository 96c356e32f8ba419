// What both ends of a channel keep alike: the state under its lock, the two hand-over queues,
// the tasks, and the posting of events to the owner.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "ipctransport/message.h"
#include "ipctransport/taskgroup.h"

namespace corvane::ipctransport {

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
  // Hands a message to the write loop.
  base::Status Hand(const base::Context& ctx, int64_t type, std::string payload);

  mutable std::shared_mutex mu;
  ipctransport::Status status = StateNotConnected;
  base::Chan<Message> received{0};
  base::Chan<Message> to_write{0};
  // Cancelled only when the endpoint object goes away; bounds the close-path posts then.
  base::Context teardown = base::Context::Background();
  base::CancelFunc end_teardown;
  TaskGroup tasks;
};

}  // namespace corvane::ipctransport
