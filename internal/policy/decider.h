// The endpoint-policy decider: evaluates the organisation's Rego policy against the endpoint
// base library for one input and reads the decision out of the result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend/policy_ref.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace corvane::policy {

// "allow", "deny" or "report".
using Action = std::string;
inline const Action kActionAllow = "allow";
inline const Action kActionDeny = "deny";
inline const Action kActionReport = "report";

// The evaluator's input document.
struct EndpointInput {
  std::string CommandLine;  // "command_line"
  std::string Host;         // "host", without port
  std::string ProcessName;  // "process_name"
};

struct EndpointDecision {
  std::vector<std::string> Domains;       // "domains", sorted
  std::vector<std::string> ProcessNames;  // "processNames", sorted
  policy::Action Action;                  // "action"
  std::vector<std::string> Messages;      // "messages", sorted
  std::vector<backend::PolicyRef> Policies;  // "policies"
};

// JSON of an input and of a decision, as the debug line writes them.
std::string ToJson(const EndpointInput& in);
std::string ToJson(const EndpointDecision& d);

class Decider {
 public:
  virtual ~Decider() = default;
  // Evaluates policy against base_lib for input into *out. On an error the decision is not to
  // be used, except that an unknown action leaves Action "allow" next to its error.
  virtual base::Status Endpoint(const base::Context& ctx, std::string_view policy, std::string_view base_lib,
                                const EndpointInput& input, EndpointDecision* out) = 0;
};

struct DeciderOptions {
  base::Clock* clock = nullptr;  // the system clock when null
  // Called after each policy compilation (tests count them).
  std::function<void()> on_compile;
};

std::unique_ptr<Decider> NewDecider(DeciderOptions options = {});

}  // namespace corvane::policy
