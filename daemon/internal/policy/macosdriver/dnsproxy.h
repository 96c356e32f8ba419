// Whether the network extension may run its DNS proxy: not while another program already
// redirects the machine's DNS. On this system that program shows as a packet-filter table of
// its own with a rule that redirects port 53.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::daemon::policy::macosdriver {

// The DNS redirections of tables other than ours in the JSON ruleset, as
// "nftables table <family> <name>", in ruleset order, each table once.
base::Result<std::vector<std::string>> OtherDNSProxies(std::string_view ruleset_json);

class DNSProxyChecker {
 public:
  // Gives the current ruleset as nft's JSON; the kernel's by default.
  using RulesetSource = std::function<base::Result<std::string>()>;
  explicit DNSProxyChecker(RulesetSource source = nullptr);

  // True when no other DNS proxy is enabled and the rules could be read. The verdict is
  // logged when it changes.
  bool Available();

 private:
  RulesetSource source_;
  std::mutex mu_;
  std::string last_log_;
};

}  // namespace corvane::daemon::policy::macosdriver
