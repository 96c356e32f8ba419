/*
 * Walks a parsed YAML document depth first and fails once it nests past kMaxYamlDepth or visits
 * more than kMaxYamlNodes nodes, counting an alias target again each time it is reached.
 */
#include "internal/initializer/yamlshape.h"

namespace corvane::initializer {
namespace {

base::Status Check(const YAML::Node& n, int depth, std::size_t& left) {
  if (depth > kMaxYamlDepth) return base::Fail("the document nests too deeply or an alias refers to itself");
  if (left == 0) return base::Fail("the document's aliases expand to too many nodes");
  // Each visit, whether of a map key, a map value or a sequence item, costs one from the budget
  // shared by the whole walk.
  --left;
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (auto st = Check(item, depth + 1, left); !st) return st;
    }
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      if (auto st = Check(kv.first, depth + 1, left); !st) return st;
      if (auto st = Check(kv.second, depth + 1, left); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Status CheckYamlShape(const YAML::Node& doc) {
  std::size_t left = kMaxYamlNodes;
  return Check(doc, 0, left);
}

}  // namespace corvane::initializer
