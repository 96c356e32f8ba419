/*
 * Compiles parsed Rego modules into a Compiler and prepares queries against it. Compile copies
 * each module under the name it is compiled as. It files every rule into a tree of DataNodes keyed
 * by package and rule path, each holding one RuleSet, and stops if that tree has conflicts. Then
 * CompileRule, on each rule, turns names into references, binds calls to user functions or
 * built-ins and checks "with" targets. It also orders body expressions so variables are bound
 * before use, renames shadowed declarations, assigns variable slots and folds constant
 * collections. Recursion checks and rule indexes come last. CompilerBuilder carries the error list
 * across these passes, and Finish turns it into one status.
 */
#include "rego/compiler.h"

#include <algorithm>
#include <functional>
#include <set>

#include "rego/builtins.h"
#include "rego/index.h"
#include "rego/parser.h"

namespace corvane::rego {

// ---- copying: compilation rewrites its own copy, so parsed modules can be shared ----

namespace {

// Declared ahead because terms hold bodies and bodies hold expressions, so the three copy
// functions recurse into each other.
std::shared_ptr<Body> CopyBody(const std::shared_ptr<Body>& b, const std::string& file);

// Copies carry the name the module is compiled under in their locations.
TermPtr CopyTerm(const TermPtr& t, const std::string& file) {
  if (!t) return nullptr;
  // Starts from a member-wise copy, then replaces the item and body pointers with fresh copies, so
  // later rewrites of this term do not reach the parsed module.
  auto c = std::make_shared<Term>(*t);
  c->loc.file = file;
  for (auto& i : c->items) i = CopyTerm(i, file);
  c->body = CopyBody(t->body, file);
  return c;
}

Expr CopyExpr(const Expr& e, const std::string& file) {
  // The member-wise copy still points at the parsed terms; every term and body pointer below is
  // replaced before the copy is returned.
  Expr c = e;
  c.loc.file = file;
  c.a = CopyTerm(e.a, file);
  c.b = CopyTerm(e.b, file);
  c.domain = CopyTerm(e.domain, file);
  for (auto& v : c.vars) v = CopyTerm(v, file);
  c.body = CopyBody(e.body, file);
  // With targets and values are rewritten in place by ResolveWith and Fold, so they need their own
  // copies too.
  for (auto& w : c.withs) {
    w.target = CopyTerm(w.target, file);
    w.value = CopyTerm(w.value, file);
  }
  return c;
}

std::shared_ptr<Body> CopyBody(const std::shared_ptr<Body>& b, const std::string& file) {
  if (!b) return nullptr;
  auto c = std::make_shared<Body>();
  for (const auto& e : b->exprs) c->exprs.push_back(CopyExpr(e, file));
  return c;
}

// The else chain is copied recursively, and each copy points at m, the module copy it is compiled
// in; m must not be null.
std::shared_ptr<Rule> CopyRule(const std::shared_ptr<Rule>& r, const Module* m) {
  if (!r) return nullptr;
  auto c = std::make_shared<Rule>(*r);
  c->loc.file = m->file;
  for (auto& a : c->args) a = CopyTerm(a, m->file);
  c->key = CopyTerm(r->key, m->file);
  for (auto& t : c->ref_tail) t = CopyTerm(t, m->file);
  c->value = CopyTerm(r->value, m->file);
  c->body = CopyBody(r->body, m->file);
  c->else_rule = CopyRule(r->else_rule, m);
  c->module = m;
  return c;
}

// Rule paths leave out "data", so {"a","b"} prints as "data.a.b" and an empty path as "data".
std::string PathText(const std::vector<std::string>& path) {
  std::string s = "data";
  for (const auto& p : path) s += "." + p;
  return s;
}

// RootRef gives root document heads slot -2; later passes use this to tell them from ordinary
// variables, which Slots numbers from 0.
bool IsSpecialVar(const Term& t) { return t.kind == TermKind::kVar && t.slot == -2; }

TermPtr StringTerm(const std::string& s, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kScalar;
  t->value = Value::String(s);
  t->loc = loc;
  return t;
}

// A ref to a root document ("data" or "input") with a constant path.
TermPtr RootRef(const std::vector<std::string>& path, const Location& loc) {
  auto ref = std::make_shared<Term>();
  ref->kind = TermKind::kRef;
  ref->loc = loc;
  auto head = std::make_shared<Term>();
  head->kind = TermKind::kVar;
  head->name = path[0];
  head->slot = -2;
  head->loc = loc;
  ref->items.push_back(head);
  for (size_t i = 1; i < path.size(); ++i) ref->items.push_back(StringTerm(path[i], loc));
  return ref;
}

// Null counts as constant, as do scalars and arrays, sets and objects whose elements all are; for
// example [1, {"a": 2}] is constant but [1, x] is not.
bool IsConstantTerm(const TermPtr& t) {
  if (!t) return true;
  switch (t->kind) {
    case TermKind::kScalar: return true;
    case TermKind::kArray:
    case TermKind::kSet:
    case TermKind::kObject:
      // all_of over no items is true, so empty collections are constant.
      return std::all_of(t->items.begin(), t->items.end(), IsConstantTerm);
    default: return false;
  }
}

using Names = std::set<std::string>;

void AddAll(Names& to, const Names& from) { to.insert(from.begin(), from.end()); }

}  // namespace

// The path leaves out "data". Returns null when a segment is missing, and also when the node
// exists but only has rules below it.
const RuleSet* Compiler::FindRuleSet(const std::vector<std::string>& path) const {
  const DataNode* n = &root_;
  for (const auto& p : path) {
    auto it = n->children.find(p);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n->rules;
}

// Carries one compilation: the compiler whose tree it fills and reads, the errors gathered so far
// and a counter for rename suffixes. Errors accumulate across passes until Finish reports them.
class CompilerBuilder {
 public:
  CompilerBuilder(Compiler& c) : c_(c) {}

  void AddError(const Location& loc, std::string_view kind, const std::string& msg) {
    // Each message reads "file:line: kind: msg".
    errors_.push_back(fmt::format("{}:{}: {}: {}", loc.file, loc.line, kind, msg));
  }

  base::Status Finish() {
    if (errors_.empty()) return base::Ok();
    // Sorting and removing duplicates means the same error reached twice is reported once. The
    // order is by plain string, so "f:10: ..." comes before "f:9: ...".
    std::sort(errors_.begin(), errors_.end());
    errors_.erase(std::unique(errors_.begin(), errors_.end()), errors_.end());
    if (errors_.size() == 1) return base::Fail(fmt::format("1 error occurred: {}", errors_[0]));
    std::string msg = fmt::format("{} errors occurred:", errors_.size());
    for (const auto& e : errors_) msg += "\n" + e;
    return base::Fail(msg);
  }

  // ---- the rule tree ----

  void AddRule(const std::shared_ptr<Rule>& r, const Module& m) {
    // The full rule path, without "data": the package followed by the rule's own path.
    std::vector<std::string> path = m.package;
    path.insert(path.end(), r->path.begin(), r->path.end());
    DataNode* n = &c_.root_;
    // Rules may sit below a path whose rules build an object from variables in their heads,
    // but not below one with a single value, a set or a function.
    for (size_t i = 0; i < path.size(); ++i) {
      // Checked at the root and at each proper ancestor before descending. A complete rule at a.b
      // followed by one at a.b.c fails here. The final node is checked by the test on children
      // below.
      if (n->rules && n->rules->kind != RuleKind::kPartialObject) {
        AddError(r->loc, "rego_type_error", fmt::format("rule {} conflicts with {}", PathText(path), PathText(n->rules->path)));
        return;
      }
      auto& child = n->children[path[i]];
      // Intermediate nodes are created on demand and stay in the tree even if this rule is
      // rejected later.
      if (!child) child = std::make_unique<DataNode>();
      n = child.get();
    }
    // Covers the reverse order to the check above: when a deeper rule is filed first, the
    // shallower one finds children at its node and is rejected unless it builds an object.
    if (!n->children.empty() && r->kind != RuleKind::kPartialObject) {
      AddError(r->loc, "rego_type_error", fmt::format("rule {} conflicts with rules below it", PathText(path)));
      return;
    }
    // The first rule at a path fixes the set's kind and arity. Its id is its index in rule_sets_,
    // which owns it, and the node and the set point at each other.
    if (!n->rules) {
      auto rs = std::make_unique<RuleSet>();
      rs->id = static_cast<int>(c_.rule_sets_.size());
      rs->path = path;
      rs->kind = r->kind;
      rs->arity = r->args.size();
      n->rules = rs.get();
      rs->node = n;
      c_.rule_sets_.push_back(std::move(rs));
    }
    RuleSet* rs = n->rules;
    // For example, f(x) and then f(x, y) at the same path conflict, as do a complete rule and a
    // set rule.
    if (rs->kind != r->kind || rs->arity != r->args.size()) {
      AddError(r->loc, "rego_type_error", fmt::format("conflicting rules {} found", PathText(path)));
      return;
    }
    // At most one default per path. Defaults are kept apart from defs, so defs may stay empty.
    if (r->is_default) {
      if (rs->default_rule) {
        AddError(r->loc, "rego_type_error", fmt::format("multiple default rules {} found", PathText(path)));
        return;
      }
      rs->default_rule = r;
    } else {
      rs->defs.push_back(r);
    }
  }

  // ---- name resolution ----

  struct Scope {
    const Module* module = nullptr;  // null for queries
    // Tree node of the module's package; null for queries and when the package has no node because
    // no rule was filed under it.
    const DataNode* package = nullptr;
    // Names declared anywhere in the rule or query. They hide imports, package rules, data and
    // input everywhere in it.
    Names locals;
  };

  // Gathers the names declared by some, :=, some-in and every, from every nested and comprehension
  // body as well. The whole rule therefore shares one set of locals during resolution.
  void CollectDeclared(const Body& b, Names& out) {
    for (const auto& e : b.exprs) {
      if (e.kind == ExprKind::kSome) {
        for (const auto& v : e.vars) out.insert(v->name);
      } else if (e.kind == ExprKind::kAssign) {
        CollectPatternVars(e.a, out);
      } else if (e.kind == ExprKind::kSomeIn || e.kind == ExprKind::kEvery) {
        CollectPatternVars(e.a, out);
        CollectPatternVars(e.b, out);
      }
      if (e.body) CollectDeclared(*e.body, out);
      // Terms may hold comprehensions whose bodies declare names too.
      ForEachTerm(e, [&](const TermPtr& t) { CollectDeclaredInTerm(t, out); });
    }
  }

  void CollectDeclaredInTerm(const TermPtr& t, Names& out) {
    if (!t) return;
    if (t->body) CollectDeclared(*t->body, out);
    for (const auto& i : t->items) CollectDeclaredInTerm(i, out);
  }

  // Object items alternate key and value, so only values (odd indices) are patterns. {"a": x, k:
  // y} yields x and y but not k.
  void CollectPatternVars(const TermPtr& t, Names& out) {
    if (!t) return;
    if (t->kind == TermKind::kVar) out.insert(t->name);
    if (t->kind == TermKind::kArray) {
      for (const auto& i : t->items) CollectPatternVars(i, out);
    }
    if (t->kind == TermKind::kObject) {
      for (size_t i = 1; i < t->items.size(); i += 2) CollectPatternVars(t->items[i], out);
    }
  }

  // Visits a, b and domain when set, and every with target and value. It does not visit vars or
  // the expression's own body; callers handle those themselves.
  template <class F>
  static void ForEachTerm(const Expr& e, F&& f) {
    for (const TermPtr* t : {&e.a, &e.b, &e.domain}) {
      if (*t) f(*t);
    }
    for (const auto& w : e.withs) {
      f(w.target);
      f(w.value);
    }
  }

  // Replaces names of rules, imports and the root documents by references.
  TermPtr ResolveVar(const TermPtr& t, const Scope& s) {
    // A local named input or data keeps its name; otherwise the name becomes the bare root ref.
    if (t->name == "input" || t->name == "data") {
      if (s.locals.count(t->name)) return t;
      return RootRef({t->name}, t->loc);
    }
    // Names starting with '$' are left alone; error messages print them as "_".
    if (s.locals.count(t->name) || t->name[0] == '$') return t;
    if (s.module) {
      // The alias defaults to the last path element, and the first matching import wins. import
      // data.lib.x makes x resolve to data.lib.x.
      for (const auto& imp : s.module->imports) {
        std::string alias = imp.alias.empty() ? imp.path.back() : imp.alias;
        if (alias == t->name) return RootRef(imp.path, t->loc);
      }
    }
    // A name with a child node under the package refers to a rule or subtree of this package. In
    // package a, p becomes data.a.p.
    if (s.package && s.package->children.count(t->name)) {
      std::vector<std::string> path = {"data"};
      path.insert(path.end(), s.module->package.begin(), s.module->package.end());
      path.push_back(t->name);
      return RootRef(path, t->loc);
    }
    return t;
  }

  // Takes the pointer by reference because a variable may be replaced by a new ref term.
  void ResolveTerm(TermPtr& t, Scope& s) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::kScalar: return;
      case TermKind::kVar: t = ResolveVar(t, s); return;
      case TermKind::kRef: {
        for (auto& i : t->items) ResolveTerm(i, s);
        // Once items are resolved, the head may have become a ref. In package a, p[x] with rule p
        // has the head data.a.p and flattens to data["a"]["p"][x].
        TermPtr head = t->items[0];
        if (head->kind == TermKind::kRef) {
          // Flatten: a rule name that became a ref, followed by this ref's path.
          std::vector<TermPtr> items = head->items;
          items.insert(items.end(), t->items.begin() + 1, t->items.end());
          t->items = std::move(items);
        }
        return;
      }
      case TermKind::kCall: {
        // Arguments are resolved before the call's own target.
        for (auto& i : t->items) ResolveTerm(i, s);
        ResolveCall(*t, s);
        return;
      }
      default:
        for (auto& i : t->items) ResolveTerm(i, s);
        // Arrays, sets, objects and comprehensions. Comprehension bodies are resolved in the same
        // scope as the rule.
        if (t->body) ResolveBody(*t->body, s);
        return;
    }
  }

  // Splits the dotted name: "lib.f" gives {"lib","f"} and "f" gives {"f"}.
  void ResolveCall(Term& t, const Scope& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = t.name.find('.', start);
      parts.push_back(t.name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Matched on the exact full name before user functions are looked up, so a refused name is an
    // error whatever it would resolve to.
    for (const auto& r : c_.options_.refused_builtins) {
      if (r == t.name) {
        AddError(t.loc, "rego_type_error", fmt::format("unsafe built-in function calls in expression: {}", t.name));
        return;
      }
    }
    // User functions: data.x.f, an imported package's function, or one of this package.
    std::vector<std::string> path;
    // "data.x.f" gives the rule path {"x","f"}.
    if (parts[0] == "data") {
      path.assign(parts.begin() + 1, parts.end());
    } else if (s.module && !s.locals.count(parts[0])) {
      for (const auto& imp : s.module->imports) {
        std::string alias = imp.alias.empty() ? imp.path.back() : imp.alias;
        if (alias == parts[0] && imp.path[0] == "data") {
          path.assign(imp.path.begin() + 1, imp.path.end());
          path.insert(path.end(), parts.begin() + 1, parts.end());
        }
      }
      // Falls back to this package: in package a, "f" gives {"a","f"}.
      if (path.empty() && s.package && s.package->children.count(parts[0])) {
        path = s.module->package;
        path.insert(path.end(), parts.begin(), parts.end());
      }
    }
    if (!path.empty()) {
      // Only a function rule set matches. A non-function rule of the same name does not hide a
      // built-in; the built-in lookup below runs instead.
      if (const RuleSet* rs = c_.FindRuleSet(path); rs && rs->kind == RuleKind::kFunction) {
        t.target = CallTarget::kFunction;
        t.func_path = path;
        t.func = rs;
        t.arity = rs->arity;
        CheckArity(t);
        return;
      }
    }
    if (const Builtin* b = LookupBuiltin(t.name)) {
      t.target = CallTarget::kBuiltin;
      t.builtin = b;
      // A variadic built-in takes the argument count as its arity, so it never fails CheckArity.
      t.arity = b->arity == kVariadic ? t.items.size() : static_cast<size_t>(b->arity);
      CheckArity(t);
      return;
    }
    AddError(t.loc, "rego_type_error", fmt::format("undefined function {}", t.name));
  }

  // One extra argument is allowed and taken as the output pattern (see TV). For arity 2, two or
  // three arguments pass.
  void CheckArity(const Term& t) {
    if (t.builtin && t.builtin->arity == kVariadic) return;
    if (t.items.size() != t.arity && t.items.size() != t.arity + 1) {
      AddError(t.loc, "rego_type_error",
               fmt::format("function {} has arity {}, got {} arguments", t.name, t.arity, t.items.size()));
    }
  }

  // "a.b.c" for a variable or a reference made of a variable and constant strings.
  static std::string DottedName(const TermPtr& t) {
    if (t->kind == TermKind::kVar) return t->name;
    if (t->kind != TermKind::kRef || t->items[0]->kind != TermKind::kVar) return "";
    std::string name = t->items[0]->name;
    for (size_t i = 1; i < t->items.size(); ++i) {
      const auto& p = t->items[i];
      if (p->kind != TermKind::kScalar || p->value.kind() != Kind::kString) return "";
      name += "." + p->value.AsString();
    }
    return name;
  }

  // The constant path of a resolved reference to data ({"a","b"} for data.a.b).
  static std::optional<std::vector<std::string>> DataPath(const TermPtr& t) {
    if (t->kind != TermKind::kRef || !IsSpecialVar(*t->items[0]) || t->items[0]->name != "data") return std::nullopt;
    std::vector<std::string> path;
    for (size_t i = 1; i < t->items.size(); ++i) {
      const auto& p = t->items[i];
      if (p->kind != TermKind::kScalar || p->value.kind() != Kind::kString) return std::nullopt;
      path.push_back(p->value.AsString());
    }
    return path;
  }

  const RuleSet* FunctionAt(const TermPtr& t) {
    auto path = DataPath(t);
    if (!path) return nullptr;
    const RuleSet* rs = c_.FindRuleSet(*path);
    return rs && rs->kind == RuleKind::kFunction ? rs : nullptr;
  }

  // "with": a document replaced (input or data below a rule-free path), or a function replaced
  // by another function or by a value.
  void ResolveWith(With& w, const Expr& e, Scope& s) {
    // The names are taken before resolution rewrites the terms. A local variable used as the value
    // is a plain value even if it shares a built-in's name.
    std::string target_name = DottedName(w.target);
    std::string value_name = DottedName(w.value);
    bool value_is_local = w.value->kind == TermKind::kVar && s.locals.count(w.value->name);
    ResolveTerm(w.target, s);
    ResolveTerm(w.value, s);
    // A user function target: the replacement's arity is checked below.
    if (const RuleSet* f = FunctionAt(w.target)) {
      w.func_target = f;
    } else if (w.target->kind == TermKind::kRef && IsSpecialVar(*w.target->items[0])) {
      for (size_t i = 1; i < w.target->items.size(); ++i) {
        if (w.target->items[i]->kind != TermKind::kScalar) {
          AddError(e.loc, "rego_type_error", "with keyword target must be a constant path");
          return;
        }
      }
      if (auto path = DataPath(w.target)) {
        const DataNode* n = &c_.root_;
        // The walk stops once the path leaves the tree; nodes that do not exist hold no rules.
        for (size_t i = 0; i < path->size() && n; ++i) {
          if (n->rules) {
            AddError(e.loc, "rego_compile_error", "with keyword cannot partially replace virtual document(s)");
            return;
          }
          auto it = n->children.find((*path)[i]);
          n = it == n->children.end() ? nullptr : it->second.get();
        }
      }
      // Document targets take any value, so no arity is checked.
      return;
    } else if (const Builtin* b = target_name.empty() ? nullptr : LookupBuiltin(target_name)) {
      w.builtin_target = b;
    } else {
      AddError(e.loc, "rego_type_error", "with keyword target must reference existing input, data, or a function");
      return;
    }
    // The arity a replacement must have; a negative built-in arity counts as 0.
    size_t arity = w.func_target ? w.func_target->arity : static_cast<size_t>(std::max(w.builtin_target->arity, 0));
    // A function or built-in value must match the target's arity, unless the built-in is variadic.
    // Any other value is taken as a constant replacement and is not checked.
    if (const RuleSet* f = FunctionAt(w.value)) {
      w.func_value = f;
      if (f->arity != arity) AddError(e.loc, "rego_type_error", fmt::format("with keyword replacement {} has arity {}, want {}", value_name, f->arity, arity));
    } else if (const Builtin* b = value_name.empty() || value_is_local ? nullptr : LookupBuiltin(value_name)) {
      w.builtin_value = b;
      if (b->arity != kVariadic && static_cast<size_t>(b->arity) != arity) {
        AddError(e.loc, "rego_type_error", fmt::format("with keyword replacement {} has arity {}, want {}", value_name, b->arity, arity));
      }
    }
  }

  // some declarations only declare and are skipped. A := with a ref or scalar on the left is
  // reported, but resolution goes on so further errors are found in the same run.
  void ResolveBody(Body& b, Scope& s) {
    for (auto& e : b.exprs) {
      if (e.kind == ExprKind::kSome) continue;
      if (e.kind == ExprKind::kAssign && e.a->kind != TermKind::kVar && e.a->kind != TermKind::kArray &&
          e.a->kind != TermKind::kObject) {
        AddError(e.loc, "rego_compile_error", "cannot assign to " + std::string(e.a->kind == TermKind::kRef ? "ref" : "term"));
      }
      ResolveTerm(e.a, s);
      ResolveTerm(e.b, s);
      ResolveTerm(e.domain, s);
      if (e.body) ResolveBody(*e.body, s);
      // Withs come after the expression's own terms, with the same scope.
      for (auto& w : e.withs) ResolveWith(w, e, s);
    }
  }

  // ---- safety and ordering ----

  struct Analysis {
    // Variables that must already be bound before the term can be evaluated.
    Names needs;
    // Variables the term binds when it runs.
    Names provides;
  };

  // Every variable of a term, comprehension bodies included.
  static void AllVars(const TermPtr& t, Names& out) {
    if (!t) return;
    if (t->kind == TermKind::kVar && !IsSpecialVar(*t)) out.insert(t->name);
    for (const auto& i : t->items) AllVars(i, out);
    if (t->body) AllVarsBody(*t->body, out);
  }
  static void AllVarsBody(const Body& b, Names& out) {
    for (const auto& e : b.exprs) AllVarsExpr(e, out);
  }
  static void AllVarsExpr(const Expr& e, Names& out) {
    ForEachTerm(e, [&](const TermPtr& t) { AllVars(t, out); });
    for (const auto& v : e.vars) AllVars(v, out);
    if (e.body) AllVarsBody(*e.body, out);
  }
  // The variables of a term outside nested bodies.
  static void ShallowVars(const TermPtr& t, Names& out) {
    if (!t) return;
    if (t->kind == TermKind::kVar && !IsSpecialVar(*t)) out.insert(t->name);
    if (t->body) return;
    for (const auto& i : t->items) ShallowVars(i, out);
  }
  static void ShallowVarsExpr(const Expr& e, Names& out) {
    ForEachTerm(e, [&](const TermPtr& t) { ShallowVars(t, out); });
    for (const auto& v : e.vars) ShallowVars(v, out);
  }

  // Value position: what must be bound before, what a ref's path variables bind.
  void TV(const TermPtr& t, const Names& scope, Analysis& a) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::kScalar: return;
      case TermKind::kVar:
        if (!IsSpecialVar(*t)) a.needs.insert(t->name);
        return;
      case TermKind::kRef:
        if (!IsSpecialVar(*t->items[0])) TV(t->items[0], scope, a);
        // A key may be a pattern ("s[[1, _]]"): its variables are bound by the lookup.
        for (size_t i = 1; i < t->items.size(); ++i) TP(t->items[i], scope, a);
        return;
      case TermKind::kCall:
        for (size_t i = 0; i < t->items.size(); ++i) {
          // Only the extra, last argument is an output; with exactly arity arguments all are
          // values.
          if (i == t->arity && t->items.size() == t->arity + 1) {
            TP(t->items[i], scope, a);
          } else {
            TV(t->items[i], scope, a);
          }
        }
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr: {
        Names all;
        AllVars(t, all);
        for (const auto& n : all) {
          if (scope.count(n)) a.needs.insert(n);
        }
        return;
      }
      default:
        for (const auto& i : t->items) TV(i, scope, a);
        return;
    }
  }

  // Pattern position (a side of a unification): variables may be bound by it.
  void TP(const TermPtr& t, const Names& scope, Analysis& a) {
    switch (t->kind) {
      case TermKind::kVar:
        if (!IsSpecialVar(*t)) a.provides.insert(t->name);
        return;
      case TermKind::kArray:
        for (const auto& i : t->items) TP(i, scope, a);
        return;
      case TermKind::kObject:
        for (size_t i = 0; i + 1 < t->items.size(); i += 2) {
          TV(t->items[i], scope, a);
          TP(t->items[i + 1], scope, a);
        }
        return;
      default: TV(t, scope, a); return;
    }
  }

  // Names bound so far: a set, and what a unification of arrays binds on top of it, so a check
  // never copies the set (bodies may be long).
  struct BoundView {
    const Names& names;
    const BoundView* below = nullptr;
    bool Has(const std::string& n) const { return names.count(n) > 0 || (below && below->Has(n)); }
  };

  // What the unification binds when it can run now: nothing is returned that it cannot bind.
  std::optional<Names> UnifyReady(const TermPtr& a, const TermPtr& b, const BoundView& bound, const Names& scope) {
    auto one_way = [&](const TermPtr& pat, const TermPtr& val) -> std::optional<Names> {
      Analysis v;
      TV(val, scope, v);
      for (const auto& n : v.needs) {
        if (!bound.Has(n)) return std::nullopt;
      }
      Analysis p;
      TP(pat, scope, p);
      // Names a pattern needs, such as object keys, may be bound by the value side's own ref keys.
      for (const auto& n : p.needs) {
        if (!bound.Has(n) && !v.provides.count(n)) return std::nullopt;
      }
      AddAll(v.provides, p.provides);
      return v.provides;
    };
    if (auto r = one_way(a, b)) return r;
    if (auto r = one_way(b, a)) return r;
    if (a->kind == TermKind::kArray && b->kind == TermKind::kArray && a->items.size() == b->items.size()) {
      Names added;
      BoundView with_added{added, &bound};
      std::vector<bool> done(a->items.size(), false);
      size_t left = a->items.size();
      // Repeats over the waiting elements until all are done; an element can become ready once an
      // earlier pass has bound its input.
      while (left > 0) {
        bool progress = false;
        for (size_t i = 0; i < done.size(); ++i) {
          if (done[i]) continue;
          if (auto r = UnifyReady(a->items[i], b->items[i], with_added, scope)) {
            AddAll(added, *r);
            done[i] = true;
            --left;
            progress = true;
          }
        }
        // A pass that places no element means the rest wait on each other, so the whole
        // unification is not ready.
        if (!progress) return std::nullopt;
      }
      return added;
    }
    return std::nullopt;
  }

  // Whether e can run once `bound` is bound; fills what it binds, or what it misses.
  bool ExprReady(const Expr& e, const Names& bound, const Names& scope, const Names& elsewhere, Names& provides,
                 Names& missing) {
    Analysis a;
    for (const auto& w : e.withs) {
      if (!w.builtin_value && !w.func_value) TV(w.value, scope, a);
    }
    bool ok = true;
    if (e.negated) {
      Names vars;
      AllVarsExpr(e, vars);
      for (const auto& n : vars) {
        if (elsewhere.count(n)) a.needs.insert(n);
      }
    } else {
      switch (e.kind) {
        case ExprKind::kSome: break;
        case ExprKind::kTerm: TV(e.a, scope, a); break;
        case ExprKind::kUnify:
        case ExprKind::kAssign: {
          // Checked against `bound` alone, with nothing layered below.
          if (auto r = UnifyReady(e.a, e.b, BoundView{bound}, scope)) {
            AddAll(a.provides, *r);
          } else {
            ok = false;
            Analysis v;
            TV(e.b, scope, v);
            // On failure, variables bound by the left pattern are not blamed. For x = y with
            // neither bound, the needs are {x, y} and the pattern provides x, so only y is
            // missing.
            TP(e.a, scope, v);
            TV(e.a, scope, v);
            for (const auto& n : v.needs) {
              if (!bound.count(n) && !v.provides.count(n)) missing.insert(n);
            }
            // When every unbound need could be provided somewhere, as in x = x, each unbound need
            // is reported instead, so a failure always names something.
            if (missing.empty()) {
              for (const auto& n : v.needs) {
                if (!bound.count(n)) missing.insert(n);
              }
            }
          }
          break;
        }
        // The domain must be bound; the key and value are bound by iteration.
        case ExprKind::kSomeIn:
          TV(e.domain, scope, a);
          if (e.a) TP(e.a, scope, a);
          TP(e.b, scope, a);
          break;
        case ExprKind::kEvery: {
          TV(e.domain, scope, a);
          Names inner;
          AllVarsBody(*e.body, inner);
          for (const auto& n : inner) {
            if (elsewhere.count(n)) a.needs.insert(n);
          }
          // Key and value are bound by iteration, not taken from outside. The key may be absent.
          if (e.a) a.needs.erase(e.a->name);
          a.needs.erase(e.b->name);
          break;
        }
      }
    }
    for (const auto& n : a.needs) {
      if (!bound.count(n)) {
        missing.insert(n);
        ok = false;
      }
    }
    if (ok) provides = a.provides;
    return ok;
  }

  // Orders the body so each expression runs after its inputs are bound, and checks nested
  // bodies. `bound` grows with what the body binds.
  void OrderBody(Body& body, Names& bound, const Names& outer_scope, const Names& head_vars) {
    Names body_names;
    // A comprehension needs only the variables in scope: the outer scope, this body's shallow
    // variables and the head.
    for (const auto& e : body.exprs) ShallowVarsExpr(e, body_names);
    Names scope = outer_scope;
    AddAll(scope, body_names);
    AddAll(scope, head_vars);

    // Whether an expression can run depends only on which of its own variables are bound, so
    // one found waiting is checked again only once one of them has been bound since. Checking
    // every waiting expression for each one placed made bodies written in reverse order cost
    // minutes for a few thousand lines.
    struct Pending {
      Expr e;
      bool placed = false;
      bool recheck = true;
    };
    std::vector<Pending> pending;
    pending.reserve(body.exprs.size());
    // Every variable (nested bodies included) mapped to the expressions that mention it, so
    // binding it wakes exactly those.
    std::map<std::string, std::vector<size_t>> users;
    // How many expressions of the body use each variable outside nested bodies, so what one
    // expression shares with the others is found without going through them all.
    std::map<std::string, int> shallow_uses;
    std::vector<Names> shallow(body.exprs.size());
    for (auto& e : body.exprs) {
      Names vars;
      AllVarsExpr(e, vars);
      for (const auto& n : vars) users[n].push_back(pending.size());
      ShallowVarsExpr(e, shallow[pending.size()]);
      for (const auto& n : shallow[pending.size()]) ++shallow_uses[n];
      pending.push_back(Pending{std::move(e)});
    }
    // The expressions were moved into pending; the body is rebuilt in run order.
    body.exprs.clear();
    size_t left = pending.size();
    while (left > 0) {
      bool picked = false;
      // After each placement the scan restarts from the start (break below), so among ready
      // expressions source order is kept.
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].placed || !pending[i].recheck) continue;
        const Expr& cur = pending[i].e;
        // Variables this expression shares with the rest of the body; only a negation and
        // every need them.
        // (Of those, only the expression's own variables matter.)
        Names elsewhere;
        if (cur.negated || cur.kind == ExprKind::kEvery) {
          Names vars;
          AllVarsExpr(cur, vars);
          for (const auto& n : vars) {
            auto uses = shallow_uses.find(n);
            // Total shallow uses minus this expression's own one. A variable counts as shared when
            // another expression uses it, or the head or outer scope has it.
            int others = uses == shallow_uses.end() ? 0 : uses->second - static_cast<int>(shallow[i].count(n));
            if (others > 0 || head_vars.count(n) || outer_scope.count(n)) elsewhere.insert(n);
          }
        }
        Names provides, missing;
        if (!ExprReady(cur, bound, scope, elsewhere, provides, missing)) {
          // Not checked again until one of its variables is newly bound.
          pending[i].recheck = false;
          continue;
        }
        Expr e = std::move(pending[i].e);
        pending[i].placed = true;
        --left;
        // Nested bodies are ordered against what is bound at this point; this may rename their
        // declarations apart.
        OrderNested(e, bound, scope);
        // Placing it may have renamed some of its variables apart.
        Names renamed;
        ShallowVarsExpr(e, renamed);
        // Shallow counts are kept in step with any renamed names, so later shared-variable checks
        // see the new names.
        if (renamed != shallow[i]) {
          for (const auto& n : shallow[i]) --shallow_uses[n];
          for (const auto& n : renamed) ++shallow_uses[n];
          shallow[i] = std::move(renamed);
        }
        // A := whose variables were already bound is reported, as in "x := 1; x := 2".
        if (e.kind == ExprKind::kAssign) {
          Names lhs;
          CollectPatternVars(e.a, lhs);
          for (const auto& n : lhs) {
            if (bound.count(n)) AddError(e.loc, "rego_compile_error", fmt::format("var {} assigned above", n));
          }
        }
        // A negation binds nothing for the expressions after it.
        if (!e.negated) {
          for (const auto& n : provides) {
            // insert reports false for names already bound; only newly bound names wake waiting
            // expressions.
            if (!bound.insert(n).second) continue;
            if (auto it = users.find(n); it != users.end()) {
              for (size_t u : it->second) pending[u].recheck = true;
            }
          }
        }
        body.exprs.push_back(std::move(e));
        picked = true;
        break;
      }
      // Stuck. The first waiting expression with missing names is reported and the reporting stops
      // there. Here `elsewhere` is empty, so a negation or every reports only what its domain or
      // with values lack.
      if (!picked) {
        for (const auto& p : pending) {
          if (p.placed) continue;
          Names provides, missing;
          Names elsewhere;
          ExprReady(p.e, bound, scope, elsewhere, provides, missing);
          for (const auto& n : missing) {
            AddError(p.e.loc, "rego_unsafe_var_error", fmt::format("var {} is unsafe", n[0] == '$' ? "_" : n));
          }
          if (!missing.empty()) break;
        }
        // The unplaced expressions keep their source order, so the body stays whole even after an
        // error.
        for (auto& p : pending) {
          if (!p.placed) body.exprs.push_back(std::move(p.e));
        }
        return;
      }
    }
  }

  // ---- shadowing ----

  static void RenameInTerm(const TermPtr& t, const std::string& from, const std::string& to) {
    if (!t) return;
    if (t->kind == TermKind::kVar && !IsSpecialVar(*t) && t->name == from) t->name = to;
    for (const auto& i : t->items) RenameInTerm(i, from, to);
    if (t->body) RenameInBody(*t->body, from, to);
  }
  static void RenameInBody(Body& b, const std::string& from, const std::string& to) {
    for (auto& e : b.exprs) {
      ForEachTerm(e, [&](const TermPtr& t) { RenameInTerm(t, from, to); });
      for (const auto& v : e.vars) RenameInTerm(v, from, to);
      if (e.body) RenameInBody(*e.body, from, to);
    }
  }

  // Variables that a nested body declares ("some", ":=") are its own, even when the enclosing
  // body has a variable of the same name: they are renamed apart.
  void ShadowDeclared(Body& body, const std::vector<TermPtr>& heads, const Names& outer) {
    Names declared;
    for (const auto& e : body.exprs) {
      if (e.kind == ExprKind::kSome) {
        for (const auto& v : e.vars) declared.insert(v->name);
      } else if (e.kind == ExprKind::kSomeIn) {
        CollectPatternVars(e.a, declared);
        CollectPatternVars(e.b, declared);
      } else if (e.kind == ExprKind::kAssign) {
        CollectPatternVars(e.a, declared);
      }
    }
    for (const auto& n : declared) {
      if (!outer.count(n)) continue;
      std::string to = fmt::format("{}#{}", n, ++renames_);
      RenameInBody(body, n, to);
      for (const auto& h : heads) RenameInTerm(h, n, to);
    }
  }

  // For a comprehension, the body starts from a copy of `bound`, so its bindings stay inside, and
  // the head must be bound by that body. Deeper comprehensions are reached through OrderBody.
  void OrderNestedTerm(const TermPtr& t, const Names& bound, const Names& scope) {
    if (!t) return;
    if (t->body) {
      Names outer = scope;
      AddAll(outer, bound);
      ShadowDeclared(*t->body, t->items, outer);
      Names inner = bound;
      Names head;
      for (const auto& h : t->items) ShallowVars(h, head);
      OrderBody(*t->body, inner, scope, head);
      for (const auto& h : t->items) {
        Analysis a;
        // Head terms are read as values, needing what is in scope.
        TV(h, scope, a);
        for (const auto& n : a.needs) {
          if (!inner.count(n)) AddError(t->loc, "rego_unsafe_var_error", fmt::format("var {} is unsafe", n));
        }
      }
      return;
    }
    for (const auto& i : t->items) OrderNestedTerm(i, bound, scope);
  }

  // Comprehensions in the expression are ordered first. An every body is then ordered with its key
  // and value bound, once any of the two that clash with outer names are renamed apart.
  void OrderNested(Expr& e, const Names& bound, const Names& scope) {
    ForEachTerm(e, [&](const TermPtr& t) { OrderNestedTerm(t, bound, scope); });
    if (e.kind == ExprKind::kEvery) {
      Names outer = scope;
      AddAll(outer, bound);
      // The key and value of every are its own variables too.
      for (const TermPtr* v : {&e.a, &e.b}) {
        if (*v && outer.count((*v)->name)) {
          std::string from = (*v)->name;
          std::string to = fmt::format("{}#{}", from, ++renames_);
          RenameInBody(*e.body, from, to);
          (*v)->name = to;
        }
      }
      ShadowDeclared(*e.body, {}, outer);
      Names inner = bound;
      if (e.a) inner.insert(e.a->name);
      inner.insert(e.b->name);
      OrderBody(*e.body, inner, scope, {});
    }
  }

  // ---- variable slots ----

  void Slots(const TermPtr& t, std::map<std::string, int>& slots) {
    if (!t) return;
    if (t->kind == TermKind::kRef && IsSpecialVar(*t->items[0]) && t->items[0]->name == "data") {
      const DataNode* n = &c_.root_;
      size_t depth = 0;
      while (!n->rules && depth + 1 < t->items.size()) {
        const auto& p = t->items[depth + 1];
        if (p->kind != TermKind::kScalar || p->value.kind() != Kind::kString) break;
        auto it = n->children.find(p->value.AsString());
        if (it == n->children.end()) break;
        n = it->second.get();
        ++depth;
      }
      t->data_node = n;
      t->data_depth = depth;
    }
    if (t->kind == TermKind::kVar && !IsSpecialVar(*t)) {
      // emplace keeps an existing entry, so a name keeps its first slot; new names get 0, 1, 2 and
      // so on.
      auto [it, inserted] = slots.emplace(t->name, static_cast<int>(slots.size()));
      t->slot = it->second;
    }
    for (const auto& i : t->items) Slots(i, slots);
    if (t->body) SlotsBody(*t->body, slots);
  }
  void SlotsBody(Body& b, std::map<std::string, int>& slots) {
    for (auto& e : b.exprs) {
      ForEachTerm(e, [&](const TermPtr& t) { Slots(t, slots); });
      for (auto& v : e.vars) Slots(v, slots);
      if (e.body) SlotsBody(*e.body, slots);
    }
  }

  // ---- constants ----

  // Collections of constants become one value, built once instead of at every evaluation.
  void Fold(TermPtr& t) {
    if (!t) return;
    for (auto& i : t->items) Fold(i);
    if (t->body) FoldBody(*t->body);
    if (t->kind != TermKind::kArray && t->kind != TermKind::kSet && t->kind != TermKind::kObject) return;
    for (const auto& i : t->items) {
      if (i->kind != TermKind::kScalar) return;
    }
    std::vector<Value> vals;
    for (const auto& i : t->items) vals.push_back(i->value);
    if (t->kind == TermKind::kArray) {
      t->value = Value::Array(std::move(vals));
    } else if (t->kind == TermKind::kSet) {
      t->value = Value::Set(std::move(vals));
    } else {
      std::vector<Item> items;
      // Object items alternate key and value and become pairs.
      for (size_t i = 0; i + 1 < vals.size(); i += 2) items.emplace_back(vals[i], vals[i + 1]);
      t->value = Value::Object(std::move(items));
    }
    t->kind = TermKind::kScalar;
    t->items.clear();
  }
  void FoldBody(Body& b) {
    for (auto& e : b.exprs) {
      Fold(e.a);
      Fold(e.b);
      Fold(e.domain);
      if (e.body) FoldBody(*e.body);
      // Only with values are folded; targets are left as they are.
      for (auto& w : e.withs) Fold(w.value);
    }
  }

  // ---- rules ----

  void CompileRule(Rule& r, const Module& m) {
    Scope s;
    s.module = &m;
    s.package = PackageNode(m);
    // Argument variables are locals, so they hide rules and imports of the same name.
    for (const auto& a : r.args) CollectPatternVars(a, s.locals);
    if (r.body) CollectDeclared(*r.body, s.locals);
    for (auto& a : r.args) ResolveTerm(a, s);
    // The head's terms, each a value the body must make safe.
    std::vector<TermPtr*> heads;
    for (auto& t : r.ref_tail) heads.push_back(&t);
    heads.push_back(&r.key);
    heads.push_back(&r.value);
    for (TermPtr* h : heads) ResolveTerm(*h, s);
    if (r.body) ResolveBody(*r.body, s);

    if (r.is_default) {
      Names vars;
      AllVars(r.value, vars);
      // For example, default p = 1 passes, but default p = x or default p = count(s) fails.
      if (!vars.empty() || !IsConstantTerm(r.value)) {
        AddError(r.loc, "rego_type_error", "default rule value cannot contain variables, refs or calls");
      }
    }
    Names bound;
    // Arguments are patterns: f(x) binds x before the body runs.
    for (const auto& a : r.args) {
      Analysis an;
      TP(a, {}, an);
      AddAll(bound, an.provides);
    }
    Names head;
    for (TermPtr* h : heads) ShallowVars(*h, head);
    if (r.body) OrderBody(*r.body, bound, {}, head);
    for (TermPtr* h : heads) {
      if (!*h) continue;
      OrderNestedTerm(*h, bound, head);
      Analysis an;
      TV(*h, head, an);
      for (const auto& n : an.needs) {
        // Each head variable must be bound by the arguments or body: p[x] { true } reports x as
        // unsafe.
        if (!bound.count(n)) AddError(r.loc, "rego_unsafe_var_error", fmt::format("var {} is unsafe", n[0] == '$' ? "_" : n));
      }
    }
    // Slots are numbered over arguments, then body, then heads, so each name has one slot across
    // the rule.
    std::map<std::string, int> slots;
    for (const auto& a : r.args) Slots(a, slots);
    if (r.body) SlotsBody(*r.body, slots);
    for (TermPtr* h : heads) Slots(*h, slots);
    r.num_slots = static_cast<int>(slots.size());
    for (auto& a : r.args) Fold(a);
    for (TermPtr* h : heads) Fold(*h);
    if (r.body) FoldBody(*r.body);
    if (r.else_rule) CompileRule(*r.else_rule, m);
  }

  // Null when no rule was filed under the package, since AddRule creates the nodes.
  const DataNode* PackageNode(const Module& m) {
    const DataNode* n = &c_.root_;
    for (const auto& p : m.package) {
      auto it = n->children.find(p);
      if (it == n->children.end()) return nullptr;
      n = it->second.get();
    }
    return n;
  }

  // ---- recursion ----

  void CollectDeps(const TermPtr& t, std::set<const RuleSet*>& out) {
    if (!t) return;
    if (t->kind == TermKind::kRef && IsSpecialVar(*t->items[0]) && t->items[0]->name == "data") {
      std::vector<std::string> prefix;
      for (size_t i = 1; i < t->items.size(); ++i) {
        const auto& p = t->items[i];
        if (p->kind != TermKind::kScalar || p->value.kind() != Kind::kString) break;
        prefix.push_back(p->value.AsString());
      }
      DepsOfPrefix(prefix, out);
    }
    if (t->kind == TermKind::kCall && t->target == CallTarget::kFunction) DepsOfPrefix(t->func_path, out);
    for (const auto& i : t->items) CollectDeps(i, out);
    if (t->body) CollectDepsBody(*t->body, out);
  }
  void CollectDepsBody(const Body& b, std::set<const RuleSet*>& out) {
    for (const auto& e : b.exprs) {
      // With targets are not dependencies here; only values are.
      for (const TermPtr* t : {&e.a, &e.b, &e.domain}) CollectDeps(*t, out);
      for (const auto& w : e.withs) CollectDeps(w.value, out);
      if (e.body) CollectDepsBody(*e.body, out);
    }
  }
  // Walks the prefix until a node with rules, then collects that node's rule set and all below it.
  // data.a, a package holding p and q, depends on both. A prefix that leaves the tree adds
  // nothing.
  void DepsOfPrefix(const std::vector<std::string>& prefix, std::set<const RuleSet*>& out) {
    const DataNode* n = &c_.root_;
    for (const auto& p : prefix) {
      if (n->rules) break;
      auto it = n->children.find(p);
      if (it == n->children.end()) return;
      n = it->second.get();
    }
    std::function<void(const DataNode*)> all = [&](const DataNode* d) {
      if (d->rules) out.insert(d->rules);
      for (const auto& [_, c] : d->children) all(c.get());
    };
    all(n);
  }
  void CollectRuleDeps(const Rule& r, std::set<const RuleSet*>& out) {
    for (const auto& a : r.args) CollectDeps(a, out);
    for (const auto& t : r.ref_tail) CollectDeps(t, out);
    CollectDeps(r.key, out);
    CollectDeps(r.value, out);
    if (r.body) CollectDepsBody(*r.body, out);
    if (r.else_rule) CollectRuleDeps(*r.else_rule, out);
  }

  // Builds a dependency graph of rule sets from their defs (defaults are not read) and runs a
  // depth-first search. Colours are 0 unvisited, 1 on the stack and 2 done. Each edge back onto
  // the stack reports the cycle, such as "data.a.p -> data.a.q -> data.a.p".
  void CheckRecursion() {
    std::map<const RuleSet*, std::set<const RuleSet*>> deps;
    for (const auto& rs : c_.rule_sets_) {
      for (const auto& d : rs->defs) CollectRuleDeps(*d, deps[rs.get()]);
      // The object such rules build takes in the rules below them.
      if (rs->kind == RuleKind::kPartialObject) {
        std::function<void(const DataNode*)> below = [&](const DataNode* n) {
          for (const auto& [_, c] : n->children) {
            if (c->rules) deps[rs.get()].insert(c->rules);
            below(c.get());
          }
        };
        below(rs->node);
      }
    }
    std::map<const RuleSet*, int> color;
    std::vector<const RuleSet*> stack;
    std::function<void(const RuleSet*)> visit = [&](const RuleSet* rs) {
      color[rs] = 1;
      stack.push_back(rs);
      for (const RuleSet* d : deps[rs]) {
        if (color[d] == 1) {
          auto it = std::find(stack.begin(), stack.end(), d);
          std::string cycle;
          for (; it != stack.end(); ++it) cycle += PathText((*it)->path) + " -> ";
          cycle += PathText(d->path);
          // A set with no defs has no rule location to report, so an empty one is used.
          AddError(d->defs.empty() ? Location{} : d->defs[0]->loc, "rego_recursion_error",
                   fmt::format("rule {} is recursive: {}", PathText(d->path), cycle));
        } else if (color[d] == 0) {
          visit(d);
        }
      }
      stack.pop_back();
      color[rs] = 2;
    };
    for (const auto& rs : c_.rule_sets_) {
      if (color[rs.get()] == 0) visit(rs.get());
    }
  }

  // A set is constant when every def and each else down its chain has a constant value; a set with
  // only a default is therefore constant. The index is built after all rules are compiled.
  void MarkConstants() {
    for (const auto& rs : c_.rule_sets_) {
      bool constant = true;
      for (const auto& d : rs->defs) {
        for (const Rule* r = d.get(); r; r = r->else_rule.get()) {
          if (!IsConstantTerm(r->value)) constant = false;
        }
      }
      rs->constant_value = constant;
      rs->index = BuildRuleIndex(*rs);
    }
  }

  // ---- queries ----

  void CompileQuery(Body& body) {
    Scope s;
    CollectDeclared(body, s.locals);
    ResolveBody(body, s);
    Names bound;
    OrderBody(body, bound, {}, {});
    FoldBody(body);
  }

 private:
  Compiler& c_;
  std::vector<std::string> errors_;
  int renames_ = 0;
};

// Nothing thrown inside (an allocation failing) may leave: it becomes the error.
base::Result<std::shared_ptr<const Compiler>> Compile(
    const std::vector<std::pair<std::string, std::shared_ptr<const Module>>>& modules,
    const CompileOptions& options) try {
  auto c = std::make_shared<Compiler>();
  c->options_ = options;
  CompilerBuilder b(*c);
  for (const auto& [name, m] : modules) {
    // The module copy takes the given name; CopyRule then points each rule at this copy.
    auto copy = std::make_shared<Module>(*m);
    copy->file = name;
    for (auto& r : copy->rules) r = CopyRule(r, copy.get());
    c->modules_.push_back(copy);
  }
  for (const auto& m : c->modules_) {
    for (const auto& r : m->rules) b.AddRule(r, *m);
  }
  // Finish leaves errors_ empty on success, so the second Finish reports only later errors.
  if (auto st = b.Finish(); !st) return base::Fail(st.error());
  for (const auto& m : c->modules_) {
    for (const auto& r : m->rules) b.CompileRule(*r, *m);
  }
  b.CheckRecursion();
  b.MarkConstants();
  if (auto st = b.Finish(); !st) return base::Fail(st.error());
  return std::shared_ptr<const Compiler>(c);
} catch (const std::exception& e) {
  return base::Fail(fmt::format("rego_compile_error: {}", e.what()));
}

base::Result<std::shared_ptr<const PreparedQuery>> PrepareQuery(std::shared_ptr<const Compiler> compiler,
                                                               std::string_view query) try {
  // Parse errors are returned as they are.
  auto body = ParseQuery(query, ParseOptions{});
  if (!body) return base::Fail(body.error());
  Compiler& c = const_cast<Compiler&>(*compiler);  // only read: the builder needs the tree
  CompilerBuilder b(c);
  b.CompileQuery(**body);
  if (auto st = b.Finish(); !st) return base::Fail(st.error());
  auto pq = std::shared_ptr<PreparedQuery>(new PreparedQuery());
  std::map<std::string, int> slots;
  // Slots are numbered after ordering, so they follow the order of the compiled body.
  b.SlotsBody(**body, slots);
  pq->num_slots_ = static_cast<int>(slots.size());
  // Named variables in order of first appearance.
  std::vector<std::pair<int, std::string>> named;
  for (const auto& [name, slot] : slots) {
    // '$' names are not outputs.
    if (name[0] != '$') named.emplace_back(slot, name);
  }
  // Sorting by slot gives first-appearance order in the ordered body: "y = x; x = 1" runs x = 1
  // first, so outputs are x (0), then y (1).
  std::sort(named.begin(), named.end());
  for (auto& [slot, name] : named) pq->outputs_.emplace_back(name, slot);
  // Holding the compiler keeps the tree and rule sets alive as long as the query.
  pq->compiler_ = std::move(compiler);
  pq->body_ = *body;
  return std::shared_ptr<const PreparedQuery>(pq);
} catch (const std::exception& e) {
  return base::Fail(fmt::format("rego_compile_error: {}", e.what()));
}

// Linear search by name; the first match wins, and null is returned when the name is not bound.
const Value* QueryResult::Binding(std::string_view name) const {
  for (const auto& [n, v] : bindings) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace corvane::rego
