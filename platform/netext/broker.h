// The broker: the extension service's side of the network-extension facility. It keeps the
// saved configurations (in a file, so they outlive the service), runs the tunnel's states
// through the transparent-proxy provider the service hosts, turns the DNS proxy provider on
// and off with the DNS proxy configuration, and carries provider messages.
//
// Only root, the user at the console (whose menu-bar client configures the extension for the
// daemon) and members of the agent's client group may talk to it: it can configure and stop
// the machine's traffic steering. Peers are checked with SO_PEERCRED.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/netext/protocol.h"

namespace corvane::netext {

// The transparent-proxy provider as the broker drives it. Completions may be called on any
// thread, also before the call returns.
class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Starts steering with the start options (a JSON object's text), or, without options, with
  // what the provider saved itself.
  virtual void StartProxy(std::optional<std::string> options_json,
                          std::function<void(std::optional<base::Error>)> done) = 0;
  virtual void StopProxy(int reason, std::function<void()> done) = 0;
  // One message from the control library; the reply, or nothing.
  virtual void HandleAppMessage(std::string data, std::function<void(std::optional<std::string>)> reply) = 0;
};

// The DNS proxy provider: started while the saved DNS proxy configuration enables it.
class DNSProvider {
 public:
  virtual ~DNSProvider() = default;
  virtual void StartProxy(std::function<void(std::optional<base::Error>)> done) = 0;
  virtual void StopProxy(int reason, std::function<void()> done) = 0;
};

struct BrokerOptions {
  std::string socket_path;       // BrokerSocketPath() when empty
  std::string preferences_path;  // where the saved configurations live; required
  // Besides root, members of this group may use the broker; nobody else when unset.
  std::optional<gid_t> client_group;
  // Besides root, the user this names at the time of the connection (the console user).
  std::function<std::optional<uid_t>()> console_user;
  TunnelProvider* tunnel = nullptr;  // required, must outlive the broker
  DNSProvider* dns = nullptr;        // required, must outlive the broker
  base::Clock* clock = nullptr;      // connect times; the system clock when null
  std::size_t max_connections = 32;
};

class Broker {
 public:
  // Reads the saved configurations and starts what they enable (the tunnel by its on-demand
  // rule, without start options; the DNS proxy), then listens. A socket left at the path by
  // an earlier run is replaced.
  static base::Result<std::unique_ptr<Broker>> Start(BrokerOptions opts);
  // Stops listening and ends every connection; providers are left as they are.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  TunnelState State();
  std::string SocketPath() const;

  struct Impl;

 private:
  explicit Broker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::netext
