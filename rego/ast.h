// The syntax tree of Rego modules and queries, as the parser builds it and the compiler
// rewrites it. After compilation the tree is read-only and shared by every evaluation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rego/value.h"

namespace corvane::rego {

struct Location {
  std::string file;
  int line = 0;
  int col = 0;
};

struct Term;
struct Body;
struct Rule;
struct Builtin;
struct RuleSet;
struct DataNode;
using TermPtr = std::shared_ptr<Term>;

enum class TermKind {
  kScalar,      // value
  kVar,         // name, slot
  kRef,         // items[0] is the head, the rest the path
  kArray,       // items
  kSet,         // items
  kObject,      // items: key, value, key, value ...
  kCall,        // name, items are the arguments
  kArrayCompr,  // items[0] head; body
  kSetCompr,    // items[0] head; body
  kObjectCompr  // items[0] key, items[1] value; body
};

// How a call was resolved by the compiler.
enum class CallTarget { kUnresolved, kBuiltin, kFunction };

struct Term {
  TermKind kind = TermKind::kScalar;
  Location loc;
  Value value;
  std::string name;
  int slot = -1;
  std::vector<TermPtr> items;
  std::shared_ptr<Body> body;
  // Calls: the builtin or the path of the user function (data.a.b.f as {"a","b","f"}).
  CallTarget target = CallTarget::kUnresolved;
  const Builtin* builtin = nullptr;
  std::vector<std::string> func_path;
  const RuleSet* func = nullptr;
  size_t arity = 0;  // calls: the declared number of arguments
  // Refs whose head is data or input, after compilation.
  bool ground_path = false;
  // Refs to data: the rule-tree node its leading constant path reaches (items 1..data_depth),
  // so evaluation starts there instead of looking the names up again.
  const DataNode* data_node = nullptr;
  size_t data_depth = 0;
};

struct With {
  TermPtr target;  // a ref to input or data, or the name of a function
  TermPtr value;
  // A function replaced (target names a built-in or a user function) and, when the value names
  // one, the function that replaces it; otherwise calls give the value.
  const Builtin* builtin_target = nullptr;
  const RuleSet* func_target = nullptr;
  const Builtin* builtin_value = nullptr;
  const RuleSet* func_value = nullptr;
};

enum class ExprKind { kTerm, kUnify, kAssign, kSome, kSomeIn, kEvery };

struct Expr {
  ExprKind kind = ExprKind::kTerm;
  Location loc;
  bool negated = false;
  TermPtr a;                  // kTerm: the term; kUnify/kAssign: left; kSomeIn/kEvery: key or null
  TermPtr b;                  // kUnify/kAssign: right; kSomeIn/kEvery: value
  TermPtr domain;             // kSomeIn/kEvery: the collection
  std::vector<TermPtr> vars;  // kSome: the declared variables
  std::shared_ptr<Body> body; // kEvery: the body; not: the negated expression as a body of one
  std::vector<With> withs;
};

struct Body {
  std::vector<Expr> exprs;
};

// kPartialObject covers every rule whose head goes on past its constant path ("p[x] := v",
// "p[x].q contains y"): together they build an object at that path.
enum class RuleKind { kComplete, kPartialSet, kPartialObject, kFunction };

struct Rule {
  RuleKind kind = RuleKind::kComplete;
  Location loc;
  bool is_default = false;
  // The constant start of the head below the package: "p" or "a.b.c" as {"a","b","c"}.
  std::vector<std::string> path;
  // The rest of the head's reference, from its first term that is not a constant string
  // ("p[x].r" has path {"p"} and tail x, "r"). Empty but for kPartialObject.
  std::vector<TermPtr> ref_tail;
  std::vector<TermPtr> args;  // functions
  TermPtr key;                // "contains": the member
  TermPtr value;              // value (complete, object, function); null means true
  std::shared_ptr<Body> body; // empty body means always true
  std::shared_ptr<Rule> else_rule;
  int num_slots = 0;
  const struct Module* module = nullptr;
};

struct Import {
  Location loc;
  std::vector<std::string> path;  // data.x.y as {"data","x","y"}
  std::string alias;
};

struct Module {
  std::string file;
  Location loc;
  std::vector<std::string> package;  // without "data"
  std::vector<Import> imports;
  std::vector<std::shared_ptr<Rule>> rules;
  bool v1 = true;
};

}  // namespace corvane::rego
