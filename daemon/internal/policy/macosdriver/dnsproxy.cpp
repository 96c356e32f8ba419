/*
 * Finds DNS proxies other than our own in an nft JSON ruleset. A rule counts when one of its
 * statements matches destination port 53 and another redirects, DNATs or tproxies, and the rule
 * sits outside our own inet table. Each such table is reported once, in ruleset order.
 * DNSProxyChecker gets the ruleset from its source and turns the result, or the read error, into a
 * verdict and a message. It logs that message only when it differs from the previous one, which it
 * keeps under the mutex.
 */
#include "daemon/internal/policy/macosdriver/dnsproxy.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/logging/log.h"
#include "platform/nftables/nftables.h"

namespace corvane::daemon::policy::macosdriver {

namespace {

using nlohmann::json;

// Accepts a plain integer, a set searched element by element (nested sets and ranges included), or
// a two-element inclusive range: {"range":[50,60]} gives 50 <= 53 <= 60, true. Any other form,
// such as a named set reference, gives false.
bool Holds53(const json& right) {
  if (right.is_number_integer()) return right.get<int64_t>() == 53;
  if (right.is_object()) {
    if (auto set = right.find("set"); set != right.end() && set->is_array()) {
      return std::any_of(set->begin(), set->end(), [](const json& e) { return Holds53(e); });
    }
    if (auto range = right.find("range"); range != right.end() && range->is_array() && range->size() == 2 &&
                                          (*range)[0].is_number_integer() && (*range)[1].is_number_integer()) {
      return (*range)[0].get<int64_t>() <= 53 && 53 <= (*range)[1].get<int64_t>();
    }
  }
  return false;
}

// A match of a destination port against 53 (alone, in a set or in a range).
bool MatchesDNSPort(const json& stmt) {
  auto m = stmt.find("match");
  if (m == stmt.end() || !m->is_object()) return false;
  auto left = m->find("left");
  auto right = m->find("right");
  if (left == m->end() || right == m->end() || !left->is_object()) return false;
  auto payload = left->find("payload");
  if (payload == left->end() || !payload->is_object()) return false;
  auto field = payload->find("field");
  // Only the field is checked, not the protocol, so a UDP or a TCP dport both count.
  if (field == payload->end() || *field != "dport") return false;
  // A missing or non-string op is taken as equality; "!=" and other operators reject the match, so
  // "dport != 53" is no DNS rule.
  if (auto op = m->find("op"); op != m->end() && op->is_string() && *op != "==" && *op != "in") return false;
  return Holds53(*right);
}

bool Redirects(const json& stmt) {
  return stmt.is_object() && (stmt.contains("redirect") || stmt.contains("dnat") || stmt.contains("tproxy"));
}

std::string Text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<std::vector<std::string>> OtherDNSProxies(std::string_view ruleset_json) {
  auto doc = json::parse(ruleset_json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("unable to decode the packet filter rules");
  auto list = doc.find("nftables");
  if (list == doc.end() || !list->is_array()) return base::Fail("the packet filter rules have no \"nftables\" list");
  std::vector<std::string> out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    std::string family = Text(*rule, "family"), table = Text(*rule, "table");
    // Only our table in the inet family is skipped; a table of the same name in another family
    // still counts.
    if (family == "inet" && table == nftables::kOwnTable) continue;
    auto expr = rule->find("expr");
    if (expr == rule->end() || !expr->is_array()) continue;
    // Both statements must be in the same rule, in any order; a port match in one rule and a
    // redirect in another do not combine.
    bool dns = std::any_of(expr->begin(), expr->end(), [](const json& s) { return s.is_object() && MatchesDNSPort(s); });
    bool redirect = std::any_of(expr->begin(), expr->end(), Redirects);
    if (!dns || !redirect) continue;
    // A rule without a table name is reported as "unknown provider". The linear search keeps the
    // first-seen order and drops duplicates, so two rules of one table give one name.
    std::string name = table.empty() ? "unknown provider" : fmt::format("nftables table {} {}", family, table);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

DNSProxyChecker::DNSProxyChecker(RulesetSource source) : source_(std::move(source)) {
  // A null source is replaced by a call that lists the kernel's ruleset through nft.
  if (!source_) source_ = [] { return nftables::Run("list ruleset"); };
}

bool DNSProxyChecker::Available() {
  auto ruleset = source_();
  base::Result<std::vector<std::string>> others =
      ruleset ? OtherDNSProxies(*ruleset) : base::Result<std::vector<std::string>>(base::Fail(ruleset.error()));
  bool available = others && others->empty();
  std::string text;
  if (!others) {
    text = "DNS proxy not started: unable to read the packet filter rules: " + others.error().Message();
  } else if (!others->empty()) {
    std::string names;
    for (const auto& n : *others) names += (names.empty() ? "" : ", ") + n;
    text = "DNS proxy not started: another DNS proxy is enabled: " + names;
  } else {
    text = "DNS proxy can start: no other DNS proxy is enabled";
  }
  bool changed;
  {
    std::lock_guard lock(mu_);
    // The text includes the table names, so a different set of tables logs again, while an
    // unchanged failure does not. last_log_ starts empty, so the first call always logs. Logging
    // happens after the lock is released.
    changed = text != last_log_;
    last_log_ = text;
  }
  if (changed) {
    if (available) {
      logging::Info(text);
    } else {
      logging::Warn(text);
    }
  }
  return available;
}

}  // namespace corvane::daemon::policy::macosdriver
