// Host rules: whether a steered connection goes to the gateway (Proxy) or straight to its
// destination (Direct), from the gateway's excluded and managed host lists.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/internal/policy/glob.h"

namespace corvane::daemon::policy {

enum class Action : int { kDirect = 0, kProxy = 1 };

// "Direct", "Proxy", or "Action(<n>)" for any other value.
std::string ToString(Action a);

struct CompiledRule {
  Action action = Action::kDirect;
  Glob host_glob;
  std::string host;  // the pattern as received, before lower-casing
};

// Compiles one host list; every rule carries `action`. All or nothing.
base::Result<std::vector<CompiledRule>> PacMatchesToCompiledRules(const std::vector<std::string>& hosts,
                                                                  Action action);

// Trim, drop one trailing dot, lower-case, drop a port, drop one "[" and one "]".
std::string NormalizeHost(std::string_view host);

class Engine {
 public:
  // Publishes excluded-host rules (Direct) followed by managed-host rules (Proxy). On error
  // the rules in force stay unchanged.
  base::Status Update(const std::vector<std::string>& excluded_hosts, const std::vector<std::string>& managed_hosts);

  // First matching rule wins; an empty host, no rules or no match give Direct. Matching runs
  // on an immutable list without any lock.
  Action Decide(std::string_view host) const;

 private:
  using RuleList = std::vector<CompiledRule>;
  std::shared_ptr<const RuleList> Current() const;

  // Guards only the swap and the copy of the list reference (a reference-count increment):
  // libstdc++'s atomic shared_ptr takes an internal spin lock all the same, invisible to
  // ThreadSanitizer.
  mutable std::mutex mu_;
  std::shared_ptr<const RuleList> rules_;
};

}  // namespace corvane::daemon::policy
