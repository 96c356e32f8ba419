/*
 * Compiles the excluded and managed host lists into one ordered rule list and decides for each
 * host whether it goes Direct or Proxy. Update compiles both lists before touching shared state
 * and then swaps the shared pointer under the mutex, so a failed update publishes nothing. Decide
 * normalises the host, takes its own reference to the current list and scans it without the lock.
 * A reader keeps the list it started with even while a newer one is published.
 */
#include "daemon/internal/policy/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/net.h"
#include "internal/logging/log.h"

namespace corvane::daemon::policy {

std::string ToString(Action a) {
  switch (a) {
    case Action::kDirect:
      return "Direct";
    case Action::kProxy:
      return "Proxy";
  }
  // Values outside the enum fall out of the switch; static_cast<Action>(7) gives "Action(7)".
  return fmt::format("Action({})", static_cast<int>(a));
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower on a negative char is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::vector<CompiledRule>> PacMatchesToCompiledRules(const std::vector<std::string>& hosts,
                                                                  Action action) {
  std::vector<CompiledRule> rules;
  rules.reserve(hosts.size());
  for (const auto& host : hosts) {
    // Patterns are lower-cased as NormalizeHost lower-cases hosts, so "*.Example.com" matches
    // "chat.example.com".
    auto g = Glob::Compile(Lower(host));
    if (!g) return base::Fail(base::Errorf("unable to compile glob for '{}': {}", host, g.error()));
    rules.push_back(CompiledRule{action, std::move(*g), host});
  }
  return rules;
}

std::string NormalizeHost(std::string_view host) {
  std::string_view t = Trim(host);
  // The dot is dropped before the port is split off, so "example.com.:443" keeps its dot;
  // "example.com.." loses only one.
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string h = Lower(t);
  if (auto hp = base::SplitHostPort(h)) h = std::move(hp->first);
  // One bracket is stripped from each end, so both "[::1]" and "[::1]:443" come out as "::1".
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

base::Status Engine::Update(const std::vector<std::string>& excluded_hosts,
                            const std::vector<std::string>& managed_hosts) {
  logging::Debug("Updating compiled rules", {{"excludedHosts", excluded_hosts}, {"managedHosts", managed_hosts}});
  auto excluded = PacMatchesToCompiledRules(excluded_hosts, Action::kDirect);
  if (!excluded) {
    return base::Fail(base::Errorf("unable to convert excluded hosts into compiled rules: {}", excluded.error()));
  }
  auto managed = PacMatchesToCompiledRules(managed_hosts, Action::kProxy);
  if (!managed) {
    return base::Fail(base::Errorf("unable to convert managed hosts into compiled rules: {}", managed.error()));
  }
  // Excluded rules come first, and since the first match wins, a host in both lists (such as
  // "both.io") is Direct.
  auto list = std::make_shared<RuleList>(std::move(*excluded));
  std::move(managed->begin(), managed->end(), std::back_inserter(*list));
  std::shared_ptr<const RuleList> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(rules_, std::move(list));
  }
  return base::Ok();  // the old list goes once its last reader is done, outside the lock
}

std::shared_ptr<const Engine::RuleList> Engine::Current() const {
  std::lock_guard lock(mu_);
  // The copied pointer keeps the list alive for the caller even if Update replaces it meanwhile.
  return rules_;
}

Action Engine::Decide(std::string_view host) const {
  std::string h = NormalizeHost(host);
  // This returns before any rule is tried, so even a "*" rule never proxies a blank host.
  if (h.empty()) return Action::kDirect;
  auto list = Current();
  // rules_ is null until the first successful Update.
  if (!list) return Action::kDirect;
  for (const auto& rule : *list) {
    if (rule.host_glob.Match(h)) return rule.action;
  }
  return Action::kDirect;
}

}  // namespace corvane::daemon::policy
