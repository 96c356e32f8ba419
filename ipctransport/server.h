// The serving side of a named local channel: one client at a time, admitted by its user id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipctransport/message.h"

namespace corvane::ipctransport {

// Decides from the peer's kernel-reported user id whether it may connect.
using PeerRule = std::function<bool(uid_t)>;

// Root and the user this process runs as.
PeerRule DefaultPeerRule();

struct ServerOptions {
  // Taken only when 1024 <= value <= 3145727; anything else keeps 3 MiB.
  uint64_t max_msg_size = kDefaultMaxMsgSize;
  bool encryption = true;
  // The socket file is connectable by every local user.
  bool un_mask = false;
  // Empty means DefaultPeerRule().
  PeerRule allowed_peers;
  // Bounds each handshake. Handshakes run beside the accept loop, so a silent peer holds only
  // its own until then.
  std::chrono::milliseconds handshake_timeout{10000};
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next received message or state event; an error event's error is returned as the error.
  base::Result<Message> ReadWithContext(const base::Context& ctx);
  base::Result<Message> Read();
  // Hands one message to the write loop and waits until it takes it or ctx ends.
  base::Status WriteWithContext(const base::Context& ctx, int64_t type, std::string payload);
  base::Status Write(int64_t type, std::string payload);
  void Close();
  int StatusCode() const;
  std::string Status() const;
  uint32_t MaxMsgSize() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend base::Result<std::unique_ptr<Server>> StartServer(const base::Context&, std::string_view,
                                                           std::optional<ServerOptions>);
};

// Serves SocketPath(name). The socket folder is made (or checked) first; a server already
// serving the channel makes the start fail with ErrServerRunning; a dead server's socket is
// removed.
base::Result<std::unique_ptr<Server>> StartServer(const base::Context& ctx, std::string_view name,
                                                  std::optional<ServerOptions> options = std::nullopt);

// Makes the socket folder (mode 0755) when it is missing. An existing one must be a folder of
// this user (a link is refused); write access for group or others is taken away.
base::Status PrepareSocketDir(const std::string& dir);

// Clears the socket path before listening: a socket that a live server answers on is left
// alone (ErrServerRunning); a dead socket, a file or a symbolic link is unlinked (never
// followed); a directory is refused.
base::Status RemoveStaleSocket(const std::string& path);
const base::Error& ErrServerRunning();  // "another server is serving the channel"

// Read errors shared by both sides.
const base::Error& ErrReceivedClosed();  // "the received channel has been closed"

}  // namespace corvane::ipctransport
