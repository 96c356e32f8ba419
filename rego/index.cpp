/*
 * Builds and queries an index that narrows which definitions of a rule set need evaluating for a
 * given input. BuildRuleIndex looks in each definition's body for a test of a constant input path
 * against constant strings. The test is either equality (including membership in a constant
 * collection, directly or through a one-definition helper) or containment. Definitions are grouped
 * by path and test into guards, and those with no such test go to an always list.
 * SelectDefinitions reads the input's string at each guard path and marks matches, using a map
 * lookup for equality or a rolling-hash substring scan for containment.
 */
#include "rego/index.h"

#include <algorithm>
#include <map>
#include <optional>

#include "rego/builtins.h"

namespace corvane::rego {
namespace {

// Rule sets with fewer definitions are evaluated one by one: the lookup would cost more.
constexpr size_t kMinDefinitions = 8;

// input.a.b: a reference to the input with a constant path.
std::optional<std::vector<std::string>> InputPath(const Term& t) {
  // The head must be the input variable and every further item a constant string key; a ref of
  // only `input` gives an empty path, meaning the whole input.
  if (t.kind != TermKind::kRef) return std::nullopt;
  const Term& head = *t.items[0];
  if (head.kind != TermKind::kVar || head.slot != -2 || head.name != "input") return std::nullopt;
  std::vector<std::string> path;
  for (size_t i = 1; i < t.items.size(); ++i) {
    const Term& p = *t.items[i];
    if (p.kind != TermKind::kScalar || p.value.kind() != Kind::kString) return std::nullopt;
    path.push_back(p.value.AsString());
  }
  return path;
}

bool IsBuiltin(const Term& t, std::string_view name) {
  return t.kind == TermKind::kCall && t.target == CallTarget::kBuiltin && t.builtin && t.builtin->name == name &&
         t.items.size() == 2;
}

// The strings of a constant collection (elements, or the values of an object); nullopt when
// any is not a string.
std::optional<std::vector<std::string>> Strings(const Value& v) {
  std::vector<std::string> out;
  auto add = [&](const Value& e) {
    if (e.kind() != Kind::kString) return false;
    out.push_back(e.AsString());
    return true;
  };
  if (v.kind() == Kind::kArray || v.kind() == Kind::kSet) {
    for (const auto& e : v.Elements()) {
      if (!add(e)) return std::nullopt;
    }
  } else if (v.kind() == Kind::kObject) {
    // For objects the values are taken and the keys ignored; one non-string member rejects the
    // whole collection.
    for (const auto& [k, e] : v.Items()) {
      if (!add(e)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return out;
}

// A necessary condition of one definition: the input value at `path` must pass `test` against at
// least one of `values`.
struct Requirement {
  std::vector<std::string> path;
  RuleIndex::Test test;
  std::vector<std::string> values;
};

// An input ref tested against `other` by equality or containment, in a call or a unification.
// `other` is a constant, or the variable `var` whose values are `values`.
std::optional<Requirement> TestOf(const Expr& e, const Term* var, const std::vector<std::string>* values) {
  // Negated expressions and ones with `with` modifiers are not treated as requirements.
  if (e.negated || !e.withs.empty()) return std::nullopt;
  const Term* a = nullptr;
  const Term* b = nullptr;
  RuleIndex::Test test = RuleIndex::Test::kEqual;
  bool either_side = true;
  if (e.kind == ExprKind::kUnify) {
    a = e.a.get(), b = e.b.get();
  } else if (e.kind == ExprKind::kTerm && IsBuiltin(*e.a, "equal")) {
    a = e.a->items[0].get(), b = e.a->items[1].get();
  } else if (e.kind == ExprKind::kTerm && IsBuiltin(*e.a, "contains")) {
    a = e.a->items[0].get(), b = e.a->items[1].get();
    test = RuleIndex::Test::kContains;
    // Containment counts only with the input ref as the haystack (first argument), so the loop
    // below tries side a alone.
    either_side = false;
  } else if (e.kind == ExprKind::kTerm && IsBuiltin(*e.a, "internal.member_2") && !var) {
    auto path = InputPath(*e.a->items[0]);
    const Term& coll = *e.a->items[1];
    if (!path || coll.kind != TermKind::kScalar) return std::nullopt;
    auto strings = Strings(coll.value);
    if (!strings) return std::nullopt;
    return Requirement{*path, RuleIndex::Test::kEqual, *strings};
  } else {
    return std::nullopt;
  }
  // Equality and unification are symmetric, so both `input.p == "x"` and `"x" == input.p` match.
  for (int side = 0; side < (either_side ? 2 : 1); ++side) {
    const Term* ref = side ? b : a;
    const Term* other = side ? a : b;
    auto path = InputPath(*ref);
    if (!path) continue;
    if (var) {
      if (other->kind == TermKind::kVar && other->name == var->name) return Requirement{*path, test, *values};
    } else if (other->kind == TermKind::kScalar && other->value.kind() == Kind::kString) {
      return Requirement{*path, test, {other->value.AsString()}};
    }
  }
  return std::nullopt;
}

// A call of a helper that holds exactly when some member of one constant argument passes a test
// of the input: f(xs) if { some x in xs; input.p == x } (or contains(input.p, x)).
std::optional<Requirement> HelperTest(const Expr& e) {
  if (e.negated || !e.withs.empty() || e.kind != ExprKind::kTerm) return std::nullopt;
  const Term& call = *e.a;
  if (call.kind != TermKind::kCall || call.target != CallTarget::kFunction || !call.func) return std::nullopt;
  const RuleSet& f = *call.func;
  if (f.defs.size() != 1 || f.default_rule || call.items.size() != f.arity) return std::nullopt;
  const Rule& def = *f.defs[0];
  // The helper's value must be absent or constant true, so a successful call means its body held.
  if (def.else_rule || (def.value && !(def.value->kind == TermKind::kScalar && def.value->value == Value::Bool(true)))) {
    return std::nullopt;
  }
  for (const auto& a : def.args) {
    if (a->kind != TermKind::kVar) return std::nullopt;
  }
  if (!def.body || def.body->exprs.size() != 2) return std::nullopt;
  const Expr& some = def.body->exprs[0];
  if (some.kind != ExprKind::kSomeIn || some.negated || !some.withs.empty() || some.a || some.b->kind != TermKind::kVar ||
      some.domain->kind != TermKind::kVar) {
    return std::nullopt;
  }
  // Finds the parameter being iterated and takes the constant strings the caller passes there;
  // e.g. f(["a","b"]) with body `some x in xs; input.p == x` gives path p, equal, {a, b}.
  for (size_t j = 0; j < def.args.size(); ++j) {
    if (def.args[j]->name != some.domain->name) continue;
    const Term& arg = *call.items[j];
    if (arg.kind != TermKind::kScalar) return std::nullopt;
    auto values = Strings(arg.value);
    if (!values) return std::nullopt;
    return TestOf(def.body->exprs[1], some.b.get(), &*values);
  }
  return std::nullopt;
}

std::optional<Requirement> RequirementOf(const Rule& def) {
  if (def.else_rule || !def.body) return std::nullopt;
  for (const auto& e : def.body->exprs) {
    // A body holds only when each of its expressions holds, so the first recognised test is a
    // necessary condition; later tests are ignored.
    if (auto r = TestOf(e, nullptr, nullptr)) return r;
    if (auto r = HelperTest(e)) return r;
  }
  return std::nullopt;
}

constexpr uint64_t kHashBase = 1099511628211ULL;

// Polynomial hash over bytes, wrapping modulo 2^64; SelectDefinitions rolls it window by window,
// so both must use the same base and byte conversion.
uint64_t Hash(std::string_view s) {
  uint64_t h = 0;
  for (char c : s) h = h * kHashBase + static_cast<unsigned char>(c);
  return h;
}

void AddNeedle(RuleIndex::Guard& g, const std::string& text, uint32_t def) {
  // The empty string is contained in any string, so empty needles are kept apart and always
  // selected for a string input.
  if (text.empty()) {
    g.empty_needles.push_back(def);
    return;
  }
  auto it = std::find_if(g.lengths.begin(), g.lengths.end(), [&](const auto& l) { return l.len == text.size(); });
  if (it == g.lengths.end()) {
    RuleIndex::Guard::Length l;
    l.len = text.size();
    // top becomes base^(len-1), the weight of a window's first character, which rolling must
    // subtract; e.g. len 3 gives base^2.
    for (size_t i = 1; i < l.len; ++i) l.top *= kHashBase;
    g.lengths.push_back(std::move(l));
    it = g.lengths.end() - 1;
  }
  it->by_hash[Hash(text)].push_back({text, def});
}

}  // namespace

std::shared_ptr<const RuleIndex> BuildRuleIndex(const RuleSet& rs) {
  // nullptr means no index: every definition is to be evaluated.
  if (rs.kind == RuleKind::kFunction || rs.defs.size() < kMinDefinitions) return nullptr;
  auto index = std::make_shared<RuleIndex>();
  index->defs = rs.defs.size();
  // Maps each (path, test) pair to its position in guards, so definitions testing the same path
  // share one guard.
  std::map<std::pair<std::vector<std::string>, RuleIndex::Test>, size_t> guard_of;
  size_t indexed = 0;
  for (size_t i = 0; i < rs.defs.size(); ++i) {
    auto def = static_cast<uint32_t>(i);
    auto req = RequirementOf(*rs.defs[i]);
    if (!req) {
      index->always.push_back(def);
      continue;
    }
    ++indexed;
    auto [it, added] = guard_of.emplace(std::make_pair(req->path, req->test), index->guards.size());
    if (added) {
      index->guards.emplace_back();
      index->guards.back().path = req->path;
      index->guards.back().test = req->test;
    }
    RuleIndex::Guard& g = index->guards[it->second];
    for (const auto& v : req->values) {
      if (g.test == RuleIndex::Test::kEqual) {
        auto& defs = g.equal[v];
        // Definitions are visited in increasing order, so checking the last entry drops repeats
        // such as a collection listing the same string twice.
        if (defs.empty() || defs.back() != def) defs.push_back(def);
      } else {
        AddNeedle(g, v, def);
      }
    }
  }
  // At least half the definitions must be indexed; e.g. 10 definitions with 4 indexed gives 8 <
  // 10, so nullptr.
  if (indexed * 2 < rs.defs.size()) return nullptr;
  return index;
}

void SelectDefinitions(const RuleIndex& index, const Value* input, std::span<uint8_t> selected) {
  for (uint32_t d : index.always) selected[d] = 1;
  // Without an input no guard can match, so only the always definitions are selected.
  if (!input) return;
  for (const auto& g : index.guards) {
    const Value* v = input;
    for (const auto& p : g.path) {
      v = v->FindKey(p);
      if (!v) break;
    }
    // A missing key or a non-string value selects none of this guard's definitions.
    if (!v || v->kind() != Kind::kString) continue;
    const std::string& s = v->AsString();
    if (g.test == RuleIndex::Test::kEqual) {
      if (auto it = g.equal.find(s); it != g.equal.end()) {
        for (uint32_t d : it->second) selected[d] = 1;
      }
      continue;
    }
    for (uint32_t d : g.empty_needles) selected[d] = 1;
    for (const auto& l : g.lengths) {
      if (l.len > s.size()) continue;
      uint64_t h = Hash(std::string_view(s).substr(0, l.len));
      for (size_t i = 0;; ++i) {
        if (auto it = l.by_hash.find(h); it != l.by_hash.end()) {
          for (const auto& n : it->second) {
            // Equal hashes may collide, so each candidate is confirmed by comparing the text at
            // offset i.
            if (!selected[n.def] && s.compare(i, l.len, n.text) == 0) selected[n.def] = 1;
          }
        }
        // Stops after the last window that fits; e.g. for "abcd" and length 2, windows start at 0,
        // 1 and 2, and i = 2 gives 2 + 2 >= 4.
        if (i + l.len >= s.size()) break;
        // Rolls the window one character right: with base B, Hash("ab") = a·B + b becomes (a·B + b
        // − a·B)·B + c = Hash("bc").
        h = (h - static_cast<unsigned char>(s[i]) * l.top) * kHashBase + static_cast<unsigned char>(s[i + l.len]);
      }
    }
  }
}

}  // namespace corvane::rego
