// Keeps the network extension configured for one enforcement session: builds the extension
// configuration document from the session's settings, the gateway's host lists and whether
// the DNS proxy may run; sends it at start and again whenever an input changes (retrying a
// failed send every 30 s); tears the extension down when the session ends. It also answers the
// shim's questions about a connection's original destination from its preamble.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "daemon/internal/policy/macosdriver/config.h"
#include "daemon/internal/policy/macosdriver/listener.h"
#include "daemon/internal/policy/shim.h"
#include "internal/modes/modes.h"
#include "internal/vantry/client.h"

namespace corvane::daemon::policy {

// Whether the DNS proxy may run now.
class DNSProxyAvailability {
 public:
  virtual ~DNSProxyAvailability() = default;
  virtual bool Available() = 0;
};

// Sends configuration documents to the extension and asks for its teardown.
class ExtensionController {
 public:
  virtual ~ExtensionController() = default;
  virtual base::Status Configure(const base::Context& ctx, macosdriver::Config cfg) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

// The gateway's current host lists and a signal for their changes.
class HostSource {
 public:
  virtual ~HostSource() = default;
  virtual std::optional<vantry::Info> Info() const = 0;
  virtual std::shared_ptr<base::Signal> Subscribe() = 0;
};

struct RedirectorConfig {
  bool BlockQUIC = false;
  std::vector<std::string> ExcludedAddresses;
  std::vector<std::string> ExcludedProcesses;
  uint16_t ShimPort = 0;
  std::shared_ptr<HostSource> IManager;  // may be null
  std::shared_ptr<modes::Pauser> Pauser;  // may be null
};

struct ExtensionRedirectorConfig {
  std::shared_ptr<DNSProxyAvailability> DNSProxy;  // may be null
  std::shared_ptr<ExtensionController> Extension;  // may be null
  std::vector<uint16_t> Ports;
};

// Process names the extension never steers, whatever the organisation configures.
const std::vector<std::string>& BuiltinExcludedProcessNames();

// One excluded address or range as a prefix with its host bits cleared; IPv4-mapped ranges as
// IPv4. Refuses texts that are neither, zones, and prefixes that would exclude everything.
base::Result<base::IpPrefix> ParseExcludedAddress(std::string_view text);
// The canonical texts of the entries that parse, in order; the others are logged and skipped.
std::vector<std::string> ExcludedCIDRs(const std::vector<std::string>& entries);

// True when the documents differ in the DNS-proxy switch, either host list or the ports.
bool ShouldReconfigure(const macosdriver::Config& prior, const macosdriver::Config& updated);

// Maps a failed first setup onto the enforcement errors the daemon core tells apart.
base::Error DriverError(const base::Error& err);

class Redirector final : public ConnInfoSource {
 public:
  Redirector(ExtensionRedirectorConfig ext, std::shared_ptr<macosdriver::PreambleListener> preamble,
             RedirectorConfig cfg, base::Clock* clock = nullptr);
  ~Redirector() override;

  std::optional<ConnInfo> LookupConnInfo(const base::Conn& conn) const override;
  void ExcludeAddress(const base::Conn& conn, int64_t seconds) override;

  // Sends the first document and starts the update task. The returned channel is closed once
  // the task has ended, after the teardown.
  base::Result<std::shared_ptr<base::Chan<std::monostate>>> Run(const base::Context& ctx);

  // The document as it should be now.
  macosdriver::Config ExtensionConfig() const;

 private:
  // The document with the pause applied: while paused no port is steered and QUIC is left alone.
  macosdriver::Config WantedConfig(bool paused) const;
  void ReconfigureOnUpdates(const base::Context& ctx, const std::shared_ptr<base::Signal>& hosts,
                            const std::shared_ptr<base::Signal>& pauses, bool paused, macosdriver::Config sent);
  void StopExtension();

  RedirectorConfig cfg_;
  ExtensionRedirectorConfig ext_;
  std::vector<std::string> excluded_cidrs_;
  std::shared_ptr<HostSource> hosts_;
  std::shared_ptr<macosdriver::PreambleListener> preamble_;
  base::Clock& clock_;
  base::Task task_;
};

}  // namespace corvane::daemon::policy
