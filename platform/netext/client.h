// The control library's side of the broker: requests with asynchronous answers, and the
// tunnel's status as the broker reports it, with observers of its changes.
//
// One connection is kept to the broker. When it drops, every waiting request fails, and the
// tunnel reads as disconnected (the service that holds the tunnel is gone); while observers
// are registered the client connects again, once a second, and reports the status it finds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/netext/protocol.h"

namespace corvane::netext {

class Client {
 public:
  // Answers run on the client's reader thread, or at once on the caller's thread when the
  // broker cannot be reached. Keep them short; they may make further calls.
  using Callback = std::function<void(base::Result<nlohmann::json>)>;
  using Observer = std::function<void(const TunnelState&)>;

  explicit Client(std::string socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Call(std::string method, nlohmann::json params, Callback cb);

  // Ends the connection, fails what waits and makes every later call fail at once; returns
  // when no answer or observer is running any more. The destructor does the same.
  void Close();

  // The tunnel's last known state; invalid before the broker was first reached.
  TunnelState State();

  // Observers run on the thread that learnt of the change, outside the client's locks.
  uint64_t AddObserver(Observer fn);
  void RemoveObserver(uint64_t token);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::netext
