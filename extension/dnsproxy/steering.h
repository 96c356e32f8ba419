// What the DNS proxy uses of the extension's DNS steering state, and how it logs.
//
// The steering state itself (host patterns with their version, the cache of direct
// addresses) belongs to the extension; the proxy only asks whether names are managed and
// hands on the addresses that answers resolve.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::extension::dnsproxy {

// The managed and excluded host patterns of the configuration in force.
class ManagedHostPatterns {
 public:
  virtual ~ManagedHostPatterns() = default;
  // At least one managed pattern is set (excluded patterns do not count).
  virtual bool HasManagedHosts() = 0;
  // Some managed pattern and no excluded pattern matches the host.
  virtual bool Matches(std::string_view host) = 0;
};

// The cache of addresses that recent answers tied to names.
class DirectAddressCache {
 public:
  virtual ~DirectAddressCache() = default;
  // An answer for `name` resolved to these addresses (4 or 16 bytes each, network order)
  // with the given smallest TTL.
  virtual void Record(std::string_view name, const std::vector<std::string>& addresses, double ttl_seconds) = 0;
  // Forgets every address and hold.
  virtual void RemoveAll() = 0;
};

enum class LogLevel { kDebug, kNotice, kError };
// One log line of the "dns" category.
using LogFunc = std::function<void(LogLevel, std::string_view message)>;

// The process's structured logger, with category=dns.
LogFunc DefaultLog();

}  // namespace corvane::extension::dnsproxy
