// What the programs see of the local IPC: the daemon's Server per channel, the Client with its
// message pump that decodes status documents into their own queue, and Endpoint for code that
// only sends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "internal/ipc/messages.h"
#include "ipctransport/client.h"
#include "ipctransport/server.h"

namespace corvane::consoleuser {
class Lookup;
}

namespace corvane::ipc {

inline constexpr const char* kChannelCorvane = "corvane";
inline constexpr const char* kChannelHelper = "corvane-helper";

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual bool Connected() const = 0;
  // Writes with a limit of 10 s from the caller's context.
  virtual base::Status WriteWithCtx(const base::Context& ctx, MessageType type, std::string payload) = 0;
};

// The transport's own operations, shared by both wrappers: T is the transport's Server or Client.
template <class T>
class Wrapper : public Endpoint {
 public:
  bool Connected() const override { return transport_ && transport_->StatusCode() == ipctransport::StateConnected; }
  base::Status WriteWithCtx(const base::Context& ctx, MessageType type, std::string payload) override;

  base::Result<ipctransport::Message> Read() { return ReadWithContext(base::Context::Background()); }
  base::Result<ipctransport::Message> ReadWithContext(const base::Context& ctx);
  base::Status Write(MessageType type, std::string payload) {
    return WriteWithContext(base::Context::Background(), type, std::move(payload));
  }
  base::Status WriteWithContext(const base::Context& ctx, MessageType type, std::string payload);
  void Close() {
    if (transport_) transport_->Close();
  }
  int StatusCode() const { return transport_ ? transport_->StatusCode() : ipctransport::StateNotConnected; }
  std::string Status() const { return std::string(ipctransport::StatusText(StatusCode())); }

 protected:
  std::unique_ptr<T> transport_;
};

extern template class Wrapper<ipctransport::Server>;
extern template class Wrapper<ipctransport::Client>;

class Server : public Wrapper<ipctransport::Server> {
 public:
  // share_ipc: the socket is connectable by every local user (service mode).
  Server(std::string name, bool share_ipc);
  ~Server() override;

  // The user at the console may connect too; set by the owner for the "corvane" channel only.
  void SetAllowConsoleUser(bool allow) { allow_console_user_ = allow; }
  // Where the console user is looked up (the system's by default).
  void SetConsoleLookup(std::shared_ptr<consoleuser::Lookup> lookup);

  base::Status Start(const base::Context& ctx);

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool share_ipc_;
  bool allow_console_user_ = false;
  std::shared_ptr<consoleuser::Lookup> console_;
};

class Client : public Wrapper<ipctransport::Client> {
 public:
  explicit Client(std::string name);
  ~Client() override;

  // Talk only to a server run by root whose socket only root can replace; set before Start.
  void RequireRootServer(bool require) { require_root_ = require; }
  // Starts the transport and the pump, then waits until connected or ctx ends.
  base::Status Start(const base::Context& ctx);

  // Decoded status documents; the owner must keep reading it.
  base::Chan<ipc::Status>& StatusCh() { return agent_status_ch_; }
  // Every other message; one not taken within 2 s is dropped.
  base::Chan<ipctransport::Message>& StdCh() { return agent_std_ch_; }

  base::Status SendStatus(const base::Context& ctx, std::string payload);
  base::Status Reinit(const base::Context& ctx, std::string token);
  base::Status Shutdown(const base::Context& ctx);
  base::Status Pause(const base::Context& ctx);

 private:
  void Pump(base::Context ctx);

  std::string ipc_name_;
  bool require_root_ = false;
  base::Chan<ipc::Status> agent_status_ch_{0};
  base::Chan<ipctransport::Message> agent_std_ch_{0};
  // Notified by the pump at each event or error of the transport.
  base::Signal transport_changed_;
  base::CancelFunc stop_pump_;
  base::Task pump_;
};

// Asks the peer to show a dialog. Not connected: nothing is sent and it is not an error.
base::Status SendPopupMessage(const base::Context& ctx, Endpoint& endpoint, std::string severity, std::string message);

}  // namespace corvane::ipc
