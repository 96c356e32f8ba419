// The connecting side of a named local channel. It connects in the background, reconnects by
// itself when the server goes away, and talks only to a server run by root or by its own user.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "ipctransport/message.h"

namespace corvane::ipctransport {

struct ClientOptions {
  // Seconds; 0 means no limit, a negative value becomes 0.
  double timeout = 0;
  // Between connection attempts; under 1 s becomes 1 s.
  base::Duration retry_timer = std::chrono::seconds(20);
  bool encryption_req = true;
  // Talk only to a server that runs as root with a root socket in a folder that only root can
  // change (CheckRootServer), checked before the handshake on every connection.
  bool require_root_server = false;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const;

  // As on the server; after a reconnect time limit the queues are closed as well.
  base::Result<Message> ReadWithContext(const base::Context& ctx);
  base::Result<Message> Read();
  base::Status WriteWithContext(const base::Context& ctx, int64_t type, std::string payload);
  base::Status Write(int64_t type, std::string payload);
  void Close();
  int StatusCode() const;
  std::string Status() const;

  // The effective values after the option rules.
  double Timeout() const;
  base::Duration RetryTimer() const;
  // Learned from the server in the handshake; 0 before the first connection.
  uint32_t MaxMsgSize() const;
  bool Encryption() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend base::Result<std::unique_ptr<Client>> StartClient(const base::Context&, std::string_view,
                                                           std::optional<ClientOptions>);
};

// Returns at once; the first connection is made by a task of its own.
base::Result<std::unique_ptr<Client>> StartClient(const base::Context& ctx, std::string_view name,
                                                  std::optional<ClientOptions> options = std::nullopt);

// The client's rule for the server's kernel-reported user id.
bool ServerUidAllowed(uid_t server, uid_t own);

// For a client that hands root's work to the server: the server (SO_PEERCRED) runs as root, its
// socket file is root's, and it lies in a root-owned folder that others cannot write to, or
// only with the sticky bit (so nobody else can replace the socket).
base::Status CheckRootServer(const std::string& socket_path, uid_t server_uid);

}  // namespace corvane::ipctransport
