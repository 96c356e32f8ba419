// The transparent proxy: turns the agent's configuration into the network settings that hand
// it the flows to steer, keeps the configuration in force and a saved copy of it, answers the
// control library's provider messages, shares the host patterns with the DNS proxy, and
// decides each new flow: left to the system, blocked, or adopted and spliced to the daemon's
// shim behind a flow preamble.
//
// While the shim cannot be reached the rules are dropped, so traffic goes direct, and re-armed
// 5 s later, at most three times in a row before giving up until the next configuration.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "extension/dnssteering.h"
#include "extension/flowmetadata.h"
#include "extension/flowsplice.h"
#include "extension/log/log.h"
#include "extension/messages/messages.h"
#include "extension/savedconfig.h"
#include "platform/steering/steering.h"

namespace corvane::extension {

inline constexpr std::chrono::seconds kShimRetryDelay{5};
inline constexpr int64_t kShimRetryLimit = 3;
inline constexpr std::size_t kPortBudget = 64;
inline constexpr const char* kTunnelRemoteAddress = "127.0.0.1";

struct ProviderOptions {
  steering::Tunnel* tunnel = nullptr;  // required; outlives the provider
  std::shared_ptr<SavedConfig> saved;  // required
  log::Log log;                        // category "flow"
  DNSSteering dns = DNSSteering::Shared();
  base::Clock* clock = nullptr;  // the re-arm delay (the system clock when null)
  FlowSpliceOptions splice;
  // Whether an executable path can only hold a program the administrator installed (the file
  // and every folder above it root's and writable by nobody else). Tests replace it.
  std::function<bool(const std::string& path)> trusted_path;
};

class TransparentProxyProvider : public std::enable_shared_from_this<TransparentProxyProvider> {
 public:
  using ReplyFunc = std::function<void(std::optional<std::string>)>;

  static std::shared_ptr<TransparentProxyProvider> New(ProviderOptions options);

  // The system starts the proxy, with the start options (the configuration document as a JSON
  // object) or none; the completion runs once.
  void StartProxy(const std::optional<nlohmann::json>& options, steering::Completion done);
  void StopProxy(int reason, const std::function<void()>& done);
  // One provider message; the reply (when a function is given) gets one encoded response.
  void HandleAppMessage(std::string_view data, ReplyFunc reply);
  // A new flow: true when the proxy takes it.
  bool HandleNewFlow(const std::shared_ptr<steering::Flow>& flow);

  // Read-outs for the program's status and for tests.
  std::optional<messages::ExtensionConfig> CurrentConfig();
  int64_t ShimRetryCount();
  std::size_t ActiveSplices();

  // The rules of a port list (0 and 53 are never steered): noConfiguration without a port,
  // tooManyPorts above 64.
  static base::Result<std::vector<steering::NetworkRule>> NetworkRules(const std::vector<uint16_t>& ports,
                                                                       bool include_udp);
  // The rules of the excluded networks; malformed texts are logged and skipped.
  static std::vector<steering::NetworkRule> ExcludedRules(const std::vector<std::string>& cidrs, const log::Log& log);
  // 32 for an IPv4 address text, 128 for IPv6, nothing for anything else (a zone included).
  static std::optional<int> FullPrefixLength(std::string_view address);
  static std::optional<messages::ExtensionConfig> DecodeConfig(const std::optional<nlohmann::json>& options);
  // Whether a flow's destination can be spliced: an address (never a name, never a zoned
  // link-local address, which the shim could not dial back) and a port.
  static bool IsValidDestination(std::string_view dst_ip, uint16_t dst_port);
  static bool IsRootOwnedPath(const std::string& path);

 private:
  explicit TransparentProxyProvider(ProviderOptions options);

  // Installs the settings of a configuration (or none). With `still_current`, the install
  // happens only when it holds, checked while no other install can run: false (and no
  // completion) otherwise.
  bool Apply(std::optional<messages::ExtensionConfig> config, bool keeping_dns_state, steering::Completion done,
             const std::function<bool()>& still_current = {});
  void ShareManagedHosts(const std::optional<messages::ExtensionConfig>& config);
  void EmptyDNSState();
  void BeginAgentApply();
  void EndAgentApply();
  void StopSteering(const std::function<void(messages::ProviderResponse)>& reply);
  void ShimReachable();
  void ShimUnreachable();

  // Flow decisions.
  bool IsOurOwnFlow(const steering::Flow& flow, const messages::ExtensionConfig& config);
  std::optional<std::string> ExcludedProcessName(const steering::Flow& flow, const messages::ExtensionConfig& config);
  void Block(const std::shared_ptr<steering::Flow>& flow);
  void Adopt(const std::shared_ptr<steering::Flow>& flow, const FlowMetadata& metadata,
             const messages::ExtensionConfig& config);
  static std::pair<pid_t, std::string> SourceProcess(const steering::Flow& flow);
  static FlowMetadata Metadata(const steering::Flow& flow);
  void Retain(const std::shared_ptr<FlowSplice>& splice);
  std::shared_ptr<FlowSplice> Release(FlowSplice* splice);

  ProviderOptions opts_;
  log::Log log_;
  base::Clock& clock_;

  // Held across each settings install, so that the shim-outage drop and re-arm can check that
  // no agent request came after them and install in one step. Recursive: a completion that
  // runs at once may start the next install.
  std::recursive_mutex apply_mu_;
  // The configuration state (the provider's configuration queue).
  std::mutex config_mu_;
  std::optional<messages::ExtensionConfig> config_;
  int64_t shim_retry_count_ = 0;
  int64_t agent_applies_ = 0;
  int64_t agent_generation_ = 0;

  // The live splices, kept alive by this table.
  std::mutex splices_mu_;
  std::map<FlowSplice*, std::shared_ptr<FlowSplice>> active_splices_;
};

}  // namespace corvane::extension
