// The kernel rules that hand flows to the extension: one nftables table of our own (family
// inet) whose output chains
//   - let the agent's marked sockets, loopback, this host's own addresses and the excluded
//     networks pass untouched, and then
//   - redirect TCP to the steered ports to the extension's listener, and
//   - refuse UDP to the ports whose rules cover every protocol (QUIC).
// While the DNS proxy runs, DNS (UDP and TCP port 53) is redirected to it as well, before the
// excluded networks are let pass: their exclusion is the transparent proxy's, and the DNS
// proxy is handed every name lookup.
// The table is installed and replaced in one transaction; removing it leaves the machine's
// networking as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "platform/steering/steering.h"

namespace corvane::steering {

struct RulesetOptions {
  std::string table;      // the table's name (family inet)
  uint16_t listen_port = 0;  // the extension's listener on 127.0.0.1 and ::1
  uint32_t mark = kAgentMark;
  // Whether the listeners take IPv6 too; without it only IPv4 is redirected.
  bool ipv6 = true;
  // The DNS proxy's port on 127.0.0.1 and ::1; 0 while it does not run.
  uint16_t dns_port = 0;
  // Addresses known to be direct (see DirectSetScript), with the seconds they stay so.
  std::vector<std::pair<base::IpAddr, int64_t>> direct;
};

// The sets of addresses known to be direct: the redirect lets new connections to them go as
// the system sends them. Their elements expire by themselves.
inline constexpr std::string_view kDirect4Set = "direct4";
inline constexpr std::string_view kDirect6Set = "direct6";
// The element of an address in its set, with its timeout ("192.0.2.1 timeout 30s").
std::string DirectElement(const base::IpAddr& ip, int64_t seconds);

// The nft script that installs (or replaces) the table for the settings. Settings without an
// included rule, and no DNS redirect, give the script that removes the table. Malformed rules
// are skipped.
std::string BuildRuleset(const NetworkSettings& settings, const RulesetOptions& opts);
// The script that removes the table, present or not.
std::string RemoveTableScript(std::string_view table);

// Runs BuildRuleset's script in one transaction.
base::Status ApplyRuleset(const NetworkSettings& settings, const RulesetOptions& opts);
base::Status RemoveTable(std::string_view table);
// Whether the table is there (someone may have flushed the ruleset).
bool TableInstalled(std::string_view table);

}  // namespace corvane::steering
