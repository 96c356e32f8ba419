/*
 * Builds nft scripts as text and runs them through the nftables helper. Each install script
 * removes the table first and then declares it anew, so applying it replaces whatever was there in
 * one transaction. The table holds port sets, excluded-network sets, timeout sets of direct
 * addresses, a nat output chain that redirects DNS and steered TCP, and a filter chain that
 * rejects UDP to some ports.
 */
#include "platform/steering/ruleset.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "platform/nftables/nftables.h"

namespace corvane::steering {

namespace {

std::string Elements(const std::set<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

std::string Set(std::string_view name, std::string_view type, bool interval, const std::set<std::string>& items) {
  std::string s = fmt::format("  set {} {{ type {};", name, type);
  // Overlapping networks are merged instead of refusing the whole table.
  if (interval) s += " flags interval; auto-merge;";
  if (!items.empty()) s += fmt::format(" elements = {{ {} }}", Elements(items));
  return s + " }\n";
}

// The returns every chain starts with: what is never handed over, DNS included.
std::string Bypass(uint32_t mark) {
  return fmt::format(
      "    meta mark 0x{:08x} return\n"
      "    oifname \"lo\" return\n"
      "    fib daddr type local return\n",
      mark);
}

// The excluded networks, which only the transparent proxy's rules skip.
constexpr std::string_view kExcluded =
    "    ip daddr @excl4 return\n"
    "    ip6 daddr @excl6 return\n";

}  // namespace

std::string DirectElement(const base::IpAddr& ip, int64_t seconds) {
  // Timeouts below one second are raised to 1s: (2001:db8::1, 0) gives "2001:db8::1 timeout 1s".
  return fmt::format("{} timeout {}s", ip.String(), std::max<int64_t>(seconds, 1));
}

std::string RemoveTableScript(std::string_view table) {
  // "add" never fails on an existing table, so the "delete" after it always succeeds.
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

std::string BuildRuleset(const NetworkSettings& settings, const RulesetOptions& opts) {
  std::set<std::string> tcp_ports, udp_ports, excl4, excl6;
  std::set<uint16_t> tcp, udp;
  // Example: rules for port 443 with kAny, port 80 with kTcp and port 0 give tcp {80, 443} and udp
  // {443}; the port-0 rule steers nothing.
  for (const auto& r : settings.included) {
    if (r.port == 0) continue;
    tcp.insert(r.port);
    if (r.protocol == RuleProtocol::kAny) udp.insert(r.port);
  }
  // A DNS port alone still builds the full table, with its sets and output chain.
  if (tcp.empty() && opts.dns_port == 0) return RemoveTableScript(opts.table);
  // An empty prefix lets the redirects match both families; otherwise they are limited to IPv4.
  const std::string family = opts.ipv6 ? "" : "meta nfproto ipv4 ";
  for (uint16_t p : tcp) tcp_ports.insert(std::to_string(p));
  for (uint16_t p : udp) udp_ports.insert(std::to_string(p));
  // Host and prefix are joined as CIDR text; a pair that fails to parse is dropped, and a parsed
  // one goes to excl4 or excl6 by family.
  for (const auto& r : settings.excluded.value_or(std::vector<NetworkRule>{})) {
    auto prefix = base::ParseCidr(fmt::format("{}/{}", r.host, r.prefix));
    if (!prefix) continue;
    (prefix->addr.v4 ? excl4 : excl6).insert(prefix->String());
  }

  std::string s = RemoveTableScript(opts.table);
  s += fmt::format("table inet {} {{\n", opts.table);
  if (!tcp_ports.empty()) s += Set("tcp_ports", "inet_service", false, tcp_ports);
  if (!udp_ports.empty()) s += Set("udp_ports", "inet_service", false, udp_ports);
  s += Set("excl4", "ipv4_addr", true, excl4);
  s += Set("excl6", "ipv6_addr", true, excl6);
  std::set<std::string> direct4, direct6;
  // Both direct sets are declared even when empty; each address's seconds become its element
  // timeout.
  for (const auto& [ip, seconds] : opts.direct) (ip.v4 ? direct4 : direct6).insert(DirectElement(ip, seconds));
  for (const auto& [name, type, items] : {std::tuple{kDirect4Set, "ipv4_addr", &direct4},
                                          std::tuple{kDirect6Set, "ipv6_addr", &direct6}}) {
    s += fmt::format("  set {} {{ type {}; flags timeout;", name, type);
    if (!items->empty()) s += fmt::format(" elements = {{ {} }}", Elements(*items));
    s += " }\n";
  }
  s += "  chain output {\n    type nat hook output priority -100; policy accept;\n";
  s += Bypass(opts.mark);
  // DNS is redirected before the excluded networks return, so lookups to excluded resolvers still
  // reach the proxy.
  if (opts.dns_port != 0) {
    s += fmt::format("    {0}meta l4proto udp udp dport 53 redirect to :{1}\n"
                     "    {0}meta l4proto tcp tcp dport 53 redirect to :{1}\n",
                     family, opts.dns_port);
  }
  s += kExcluded;
  if (!tcp_ports.empty()) {
    // Direct addresses return just before the TCP redirect, so they skip the steering but not the
    // DNS redirect.
    s += fmt::format("    ip daddr @{} return\n    ip6 daddr @{} return\n", kDirect4Set, kDirect6Set);
    s += fmt::format("    {}meta l4proto tcp tcp dport @tcp_ports redirect to :{}\n", family, opts.listen_port);
  }
  s += "  }\n";
  if (!udp_ports.empty()) {
    // Added only when a kAny rule gave a UDP port; marked, loopback, local and excluded traffic
    // returns before the reject.
    s += "  chain quic {\n    type filter hook output priority 0; policy accept;\n";
    s += Bypass(opts.mark);
    s += kExcluded;
    s += "    meta l4proto udp udp dport @udp_ports reject\n  }\n";
  }
  s += "}\n";
  return s;
}

base::Status ApplyRuleset(const NetworkSettings& settings, const RulesetOptions& opts) {
  return nftables::RunScript(BuildRuleset(settings, opts));
}

base::Status RemoveTable(std::string_view table) { return nftables::RunScript(RemoveTableScript(table)); }

// Listing succeeds only while the table exists, so any failure of the command counts as not
// installed.
bool TableInstalled(std::string_view table) {
  return nftables::Run(fmt::format("list table inet {}", table)).has_value();
}

}  // namespace corvane::steering
