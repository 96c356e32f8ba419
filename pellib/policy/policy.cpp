/*
 * Holds the endpoint Rego base library, parses it into a cached module, and converts the policies
 * list of a decision into backend::PolicyRef values. The cache is keyed by HashKey of the library
 * text. Conversion errors name the item index, the key and the found type, using the type words
 * from TypeName.
 */
#include "pellib/policy/policy.h"

#include <murmurhash.h>

#include "pellib/compile/compile.h"

namespace corvane::pellib::policy {

// Each data.main list defaults to empty. A decision denies with the exceptions as reasons when
// there are any, otherwise reports with the detections, otherwise allows with no reasons. The
// helper rules match input.host, input.command_line or input.process_name against a list, by
// substring for the contains_ rules and by equality for the is_ rules.
const std::string_view kEndpointBaseLibrary = R"(package main.endpoint

default domains := []

domains := data.main.domains

default process_names := []

process_names := data.main.process_names

default exceptions := []

exceptions := data.main.exceptions

default detections := []

detections := data.main.detections

default policies := []

policies := data.main.policies

decision := {"action": "deny", "reasons": exceptions} if {
	count(exceptions) > 0
} else := {"action": "report", "reasons": detections} if {
	count(detections) > 0
} else := {"action": "allow", "reasons": []}

contains_host(hosts) if {
	some h in hosts
	contains(input.host, h)
}

is_host(hosts) if {
	some h in hosts
	input.host == h
}

contains_command(commands) if {
	some c in commands
	contains(input.command_line, c)
}

is_command(commands) if {
	some c in commands
	input.command_line == c
}

contains_process_name(names) if {
	some n in names
	contains(input.process_name, n)
}

is_process_name(names) if {
	some n in names
	input.process_name == n
}
)";

// Only the first 64 of the 128 hash bits are kept. They are reinterpreted as signed, so a first
// word of 0xFFFFFFFFFFFFFFFF prints as "-1".
std::string HashKey(std::string_view text) {
  uint64_t out[2] = {0, 0};
  lmmh_x64_128(text.data(), static_cast<unsigned int>(text.size()), 0, out);
  return std::to_string(static_cast<int64_t>(out[0]));
}

// Undefined and null both print "<nil>", and arrays and sets share "[]any", so errors do not tell
// these kinds apart.
std::string TypeName(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::kUndefined:
    case rego::Kind::kNull: return "<nil>";
    case rego::Kind::kBool: return "bool";
    case rego::Kind::kNumber: return "json.Number";
    case rego::Kind::kString: return "string";
    case rego::Kind::kArray:
    case rego::Kind::kSet: return "[]any";
    case rego::Kind::kObject: return "map[string]any";
  }
  // Reached only for a kind that no case above lists.
  return "<nil>";
}

// Empty text fails before hashing. A parse failure is not stored, so each later call parses the
// same text again. A success stays cached for kCacheLifetime, ten hours, and is shared as a const
// module.
base::Result<std::shared_ptr<const rego::Module>> BaseLibModule(std::string_view text, BaseLibCache& cache) {
  if (text.empty()) return base::Fail("no base rego library to compile the policy against");
  std::string key = HashKey(text);
  if (auto hit = cache.Get(key)) return *hit;
  auto m = compile::ParseBaseLib(text);
  if (!m) return base::Fail(m.error());
  cache.Set(key, *m, kCacheLifetime);
  return *m;
}

namespace {

const rego::Value* Member(const rego::Value& obj, std::string_view key) {
  return obj.FindKey(key);
}

// A key that may be absent but, when present, holds a text that is not empty.
base::Status OptionalText(const rego::Value& item, std::string_view key, size_t j, std::string& out) {
  // An absent key leaves out untouched. A present key must be a non-empty string, and anything
  // else fails with the item's index.
  const rego::Value* v = Member(item, key);
  if (!v) return base::Ok();
  if (v->kind() != rego::Kind::kString) {
    return base::Fail(fmt::format("invalid policies[{}]: item.{} must be string but got {}", j, key, TypeName(*v)));
  }
  if (v->AsString().empty()) return base::Fail(fmt::format("invalid policies[{}]: item.{} must not be empty", j, key));
  out = v->AsString();
  return base::Ok();
}

}  // namespace

// Items are checked in order, and the first bad item stops the whole conversion. For each item,
// the four required keys are read in the order identity, id, ns, name, and the first one that is
// missing, not a string or empty is reported. A missing key prints as "<nil>".
base::Status ToPolicyRef(std::span<const rego::Value> items, std::vector<backend::PolicyRef>& out) {
  for (size_t j = 0; j < items.size(); ++j) {
    const rego::Value& item = items[j];
    if (item.kind() != rego::Kind::kObject) {
      return base::Fail(fmt::format("invalid policies[{}]: item must be map[string]any but got {}", j, TypeName(item)));
    }
    std::string required[4];
    const char* names[4] = {"identity", "id", "ns", "name"};
    for (int i = 0; i < 4; ++i) {
      const rego::Value* v = Member(item, names[i]);
      if (!v || v->kind() != rego::Kind::kString) {
        return base::Fail(fmt::format("invalid policies[{}]: item.{} must be string but got {}", j, names[i],
                                      v ? TypeName(*v) : "<nil>"));
      }
      if (v->AsString().empty()) return base::Fail(fmt::format("invalid policies[{}]: item.{} must not be empty", j, names[i]));
      required[i] = v->AsString();
    }
    std::vector<std::string> teams;
    // A teams value that is neither an array nor a set is ignored without error, and non-string
    // elements are dropped.
    if (const rego::Value* t = Member(item, "teams"); t && (t->kind() == rego::Kind::kArray || t->kind() == rego::Kind::kSet)) {
      for (const auto& e : t->Elements()) {
        if (e.kind() == rego::Kind::kString) teams.push_back(e.AsString());
      }
    }
    std::string app_name;
    if (auto st = OptionalText(item, "component", j, app_name); !st) return st;
    if (const rego::Value* p = Member(item, "port")) {
      if (p->kind() != rego::Kind::kNumber) {
        return base::Fail(fmt::format("invalid policies[{}]: item.port must be int but got {}", j, TypeName(*p)));
      }
      // The port is joined to the component: component "api" with port 8443 gives "api:8443", and
      // a port without a component gives ":8443". The number is printed by its own ToString.
      app_name += ":" + p->AsNumber().ToString();
    }
    std::string polid;
    if (auto st = OptionalText(item, "polid", j, polid); !st) return st;
    std::string poltype;
    if (const rego::Value* p = Member(item, "poltype")) {
      if (p->kind() != rego::Kind::kString) {
        return base::Fail(fmt::format("invalid policies[{}]: item.poltype must be string but got {}", j, TypeName(*p)));
      }
      // Only the exact lowercase words are accepted, so "Ingress" fails.
      if (p->AsString() != "ingress" && p->AsString() != "egress") {
        return base::Fail(fmt::format("invalid policies[{}]: item.poltype must be either 'ingress' or 'egress', got '{}'", j,
                                      p->AsString()));
      }
      poltype = p->AsString();
    }
    backend::PolicyRef ref;
    ref.PolicyIdentity = required[0];
    ref.PolicyID = required[1];
    ref.PolicyNamespace = required[2];
    ref.PolicyName = required[3];
    ref.MatchingTeams = std::move(teams);
    ref.AppPolicyID = polid;
    ref.AppPolicyType = poltype;
    ref.AppPolicyName = app_name;
    out.push_back(std::move(ref));
  }
  return base::Ok();
}

}  // namespace corvane::pellib::policy
