// The extension service's two providers as the broker (platform/netext) drives them. The
// broker stands where the system would: it starts and stops the transparent proxy's tunnel,
// carries the control library's provider messages, and turns the DNS proxy on and off with
// the saved DNS proxy configuration. These adapters do for each what the system does around
// the provider, and nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/dnsproxy/provider.h"
#include "extension/dnsproxy/steering.h"
#include "extension/dnssteering.h"
#include "extension/log/log.h"
#include "extension/transparentproxyprovider.h"
#include "platform/netext/broker.h"
#include "platform/steering/steering.h"

namespace corvane::extension {

// The transparent proxy's tunnel. When a tunnel ends the system takes its network settings
// away, while the provider's own stop leaves them alone: so after the provider has stopped,
// the adapter removes the rules, and flows go direct without passing through the extension.
class TunnelProviderAdapter final : public netext::TunnelProvider {
 public:
  // `tunnel` is the one the provider installs its settings through; it outlives the adapter.
  TunnelProviderAdapter(std::shared_ptr<TransparentProxyProvider> provider, steering::Tunnel* tunnel, log::Log log);

  // The options are the configuration document's text; text that is no JSON is no options.
  void StartProxy(std::optional<std::string> options_json,
                  std::function<void(std::optional<base::Error>)> done) override;
  void StopProxy(int reason, std::function<void()> done) override;
  void HandleAppMessage(std::string data, std::function<void(std::optional<std::string>)> reply) override;

 private:
  std::shared_ptr<TransparentProxyProvider> provider_;
  steering::Tunnel* tunnel_;
  log::Log log_;
};

// The DNS proxy's view of the DNS steering state: the patterns the transparent proxy shares,
// and the direct addresses its flow decisions read.
class DNSSteeringAdapter final : public dnsproxy::ManagedHostPatterns, public dnsproxy::DirectAddressCache {
 public:
  explicit DNSSteeringAdapter(DNSSteering state) : state_(std::move(state)) {}

  bool HasManagedHosts() override { return state_.managedHosts->HasManagedHosts(); }
  bool Matches(std::string_view host) override { return state_.managedHosts->Matches(host); }
  void Record(std::string_view name, const std::vector<std::string>& addresses, double ttl_seconds) override {
    state_.directAddresses->Record(name, addresses, ttl_seconds);
  }
  void RemoveAll() override { state_.directAddresses->RemoveAll(); }

 private:
  DNSSteering state_;
};

// The DNS proxy's lines in the extension's log (category "dns").
dnsproxy::LogFunc DNSLog(log::Log log);

struct DNSProviderOptions {
  // Where the redirect delivers DNS: "127.0.0.1", and "::1" when IPv6 is redirected too.
  std::vector<std::string> addresses;
  uint16_t port = 0;  // 0 picks a free one at each start
  DNSSteering state = DNSSteering::Shared();
  // Redirects DNS (UDP and TCP port 53) to the port; 0 ends the redirect.
  std::function<base::Status(uint16_t port)> redirect;
  dnsproxy::LogFunc log;
  // The resolvers' addresses; the kernel's connection tracking when null (tests replace it).
  std::shared_ptr<origdst::Lookup> lookup;
};

// The DNS proxy, run while the saved DNS proxy configuration enables it: a start opens its
// sockets, starts the proxy and only then redirects DNS to it; a stop ends the redirect first,
// so no query meets a closed socket, then stops the proxy (which forgets the direct addresses)
// and closes its sockets.
class DNSProviderAdapter final : public netext::DNSProvider {
 public:
  explicit DNSProviderAdapter(DNSProviderOptions opts);
  ~DNSProviderAdapter() override;

  void StartProxy(std::function<void(std::optional<base::Error>)> done) override;
  void StopProxy(int reason, std::function<void()> done) override;

  // The port DNS is redirected to while the proxy runs; 0 otherwise.
  uint16_t Port();

 private:
  DNSProviderOptions opts_;
  DNSSteeringAdapter steering_;
  // Held across a whole start or stop, so a start never binds the port a stop still holds.
  std::mutex mu_;
  std::unique_ptr<dnsproxy::DNSProxyProvider> proxy_;
  uint16_t port_ = 0;
};

}  // namespace corvane::extension
