// The channel on which the control library sends provider messages to the running extension
// (one request, one reply): a Unix socket that only root may use. Each connection carries one
// JSON request, ended by a newline or by the end of the sender's stream, and gets one reply
// line. Connections are served each on a task of their own, so a silent client holds up no
// other, and a client that sends nothing within the time limit is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/task.h"

namespace corvane::steering {

inline constexpr const char* kDefaultMessageSocket = "/run/corvane/extension.sock";
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

class MessageServer {
 public:
  // The reply: bytes to send back (none: the connection is closed without a reply).
  using Reply = std::function<void(std::optional<std::string>)>;
  // Called with the request; calls the reply once, now or later from any thread.
  using Handler = std::function<void(std::string request, Reply reply)>;

  struct Options {
    std::string path = kDefaultMessageSocket;
    std::chrono::milliseconds read_timeout{5000};
    // Who may send: root only unless a test says otherwise.
    uid_t allowed_uid = 0;
    std::function<void(std::string_view)> on_error;
  };

  // Replaces a socket left at the path, makes it 0600 and starts serving.
  static base::Result<std::unique_ptr<MessageServer>> New(Options opts, Handler handler);
  ~MessageServer();
  void Close();

  struct Shared;

 private:
  MessageServer() = default;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<base::Listener> listener_;
  base::CancelFunc cancel_;
  base::Task task_;
};

}  // namespace corvane::steering
