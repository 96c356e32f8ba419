// Top-down evaluation with backtracking. Every step takes a continuation that runs once per
// solution; a continuation returns true to stop the enumeration early.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>

#include "rego/builtins.h"
#include "rego/compiler.h"

namespace corvane::rego {
namespace {

// A non-owning reference to a callable, so continuations cost no allocation.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using Cont = FnRef<bool()>;
using ValCont = FnRef<bool(const Value&)>;

struct EvalError {
  std::string message;
};

[[noreturn]] void Throw(const Location& loc, std::string_view kind, const std::string& msg) {
  throw EvalError{fmt::format("{}:{}: {}: {}", loc.file, loc.line, kind, msg)};
}

// Variables point at their values: a value bound in a continuation outlives every use of the
// binding, since the binding ends when the continuation returns. This spares reference counting
// on values that many threads share.
struct Frame {
  explicit Frame(int n) : slots(static_cast<size_t>(n), nullptr) {}
  std::vector<const Value*> slots;
};

// Binds a slot for the life of this object; v must outlive it.
struct Binding {
  Binding(Frame& f, int slot, const Value& v) : f_(f), slot_(slot) { f_.slots[static_cast<size_t>(slot)] = &v; }
  ~Binding() { f_.slots[static_cast<size_t>(slot_)] = nullptr; }
  Frame& f_;
  int slot_;
};

struct Memo {
  std::vector<uint8_t> done;
  std::vector<Value> values;
};

Value Upsert(const Value& doc, const std::vector<Value>& path, size_t i, const Value& v) {
  if (i == path.size()) return v;
  std::vector<Item> items;
  if (doc.kind() == Kind::kObject) items = doc.Items();
  const Value* cur = doc.kind() == Kind::kObject ? doc.Find(path[i]) : nullptr;
  items.emplace_back(path[i], Upsert(cur ? *cur : Value(), path, i + 1, v));
  return Value::Object(std::move(items));
}

// Evaluation nests a few frames per expression, so a long body or deep data could exhaust the
// stack of a thread with a small one. The evaluator stops with an error while this much of the
// calling thread's stack is still left.
constexpr uintptr_t kStackReserve = 64 * 1024;

// The lowest stack address evaluation may reach on this thread (0 when unknown).
uintptr_t StackLimit() {
  thread_local uintptr_t limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size <= kStackReserve) return uintptr_t{0};
    return reinterpret_cast<uintptr_t>(addr) + kStackReserve;
  }();
  return limit;
}

class Evaluator {
 public:
  Evaluator(const Compiler& c, const Value& input, int64_t now_ns) : c_(c), input_(input), stack_limit_(StackLimit()) {
    ctx_.now_ns = now_ns;
    memo_ = std::make_unique<Memo>();
    ResetMemo(*memo_);
  }

  void ResetMemo(Memo& m) {
    m.done.assign(c_.rule_set_count(), 0);
    m.values.assign(c_.rule_set_count(), Value());
  }

  // ---- bodies and expressions ----

  bool EvalBody(const Body& b, size_t i, Frame& f, Cont k) {
    if (i == b.exprs.size()) return k();
    return EvalExpr(b.exprs[i], f, [&] { return EvalBody(b, i + 1, f, k); });
  }

  bool EvalExpr(const Expr& e, Frame& f, Cont k) {
    CheckStack();
    if (!e.withs.empty()) return EvalWith(e, f, k);
    if (e.negated) {
      bool found = false;
      EvalPositive(e, f, [&] {
        found = true;
        return true;
      });
      if (found) return false;
      return k();
    }
    return EvalPositive(e, f, k);
  }

  bool EvalPositive(const Expr& e, Frame& f, Cont k) {
    switch (e.kind) {
      case ExprKind::kSome: return k();
      case ExprKind::kTerm:
        return EvalTerm(*e.a, f, [&](const Value& v) {
          if (v.kind() == Kind::kBool && !v.AsBool()) return false;
          return k();
        });
      case ExprKind::kUnify:
      case ExprKind::kAssign: return UnifyTerms(*e.a, *e.b, f, k);
      case ExprKind::kSomeIn:
        return EvalTerm(*e.domain, f, [&](const Value& coll) {
          return ForEachMember(coll, [&](const Value& key, const Value& val) {
            if (e.a) {
              return UnifyValue(*e.a, key, f, [&] { return UnifyValue(*e.b, val, f, k); });
            }
            return UnifyValue(*e.b, val, f, k);
          });
        });
      case ExprKind::kEvery:
        return EvalTerm(*e.domain, f, [&](const Value& coll) {
          bool all = true;
          ForEachMember(coll, [&](const Value& key, const Value& val) {
            bool ok = false;
            auto body = [&] {
              return EvalBody(*e.body, 0, f, [&] {
                ok = true;
                return true;
              });
            };
            if (e.a) {
              Binding bk(f, e.a->slot, key);
              Binding bv(f, e.b->slot, val);
              body();
            } else {
              Binding bv(f, e.b->slot, val);
              body();
            }
            if (!ok) all = false;
            return !ok;
          });
          if (!all) return false;
          return k();
        });
    }
    return false;
  }

  // key, value of every member: array index and element, object key and value, set element twice.
  template <class F>
  bool ForEachMember(const Value& coll, F&& fn) {
    switch (coll.kind()) {
      case Kind::kArray: {
        const auto& el = coll.Elements();
        for (size_t i = 0; i < el.size(); ++i) {
          if (fn(Value::Int(static_cast<int64_t>(i)), el[i])) return true;
        }
        return false;
      }
      case Kind::kSet:
        for (const auto& e : coll.Elements()) {
          if (fn(e, e)) return true;
        }
        return false;
      case Kind::kObject:
        for (const auto& [key, val] : coll.Items()) {
          if (fn(key, val)) return true;
        }
        return false;
      default: return false;
    }
  }

  bool EvalWith(const Expr& e, Frame& f, Cont k) {
    // The values of the modifiers first, then the expression under them; the rest of the body
    // runs with the documents as they were.
    Value saved_input = input_;
    auto saved_overrides = overrides_;
    Value new_input = input_;
    auto new_overrides = overrides_;
    for (const auto& w : e.withs) {
      Value v;
      EvalTerm(*w.value, f, [&](const Value& x) {
        v = x;
        return true;
      });
      if (!v.IsDefined()) return false;
      const auto& items = w.target->items;
      std::vector<Value> path;
      for (size_t i = 1; i < items.size(); ++i) path.push_back(items[i]->value);
      if (items[0]->name == "input") {
        new_input = Upsert(new_input, path, 0, v);
      } else {
        std::vector<std::string> p;
        for (const auto& x : path) p.push_back(x.AsString());
        new_overrides.emplace_back(std::move(p), v);
      }
    }
    auto saved_memo = std::move(memo_);
    auto fresh = std::make_unique<Memo>();
    ResetMemo(*fresh);
    memo_ = std::move(fresh);
    input_ = new_input;
    overrides_ = new_overrides;
    auto restore = [&] {
      input_ = saved_input;
      overrides_ = saved_overrides;
      std::swap(memo_, saved_memo);
    };
    auto reapply = [&] {
      std::swap(memo_, saved_memo);
      input_ = new_input;
      overrides_ = new_overrides;
    };
    Expr plain = e;
    plain.withs.clear();
    // An error ends the whole evaluation, so the documents need no restoring on that path.
    bool stop = EvalExpr(plain, f, [&] {
      restore();
      bool s = k();
      reapply();
      return s;
    });
    restore();
    return stop;
  }

  // ---- unification ----

  bool IsUnbound(const Term& t, const Frame& f) const {
    return t.kind == TermKind::kVar && t.slot >= 0 && !f.slots[static_cast<size_t>(t.slot)];
  }

  // Whether the term still holds unbound variables where a pattern may bind them.
  bool HasUnboundPattern(const Term& t, const Frame& f) const {
    if (IsUnbound(t, f)) return true;
    if (t.kind == TermKind::kArray) {
      for (const auto& i : t.items) {
        if (HasUnboundPattern(*i, f)) return true;
      }
    }
    if (t.kind == TermKind::kObject) {
      for (size_t i = 1; i < t.items.size(); i += 2) {
        if (HasUnboundPattern(*t.items[i], f)) return true;
      }
    }
    return false;
  }

  bool UnifyTerms(const Term& a, const Term& b, Frame& f, Cont k) {
    bool pa = HasUnboundPattern(a, f);
    bool pb = HasUnboundPattern(b, f);
    if (pa && pb && a.kind == TermKind::kArray && b.kind == TermKind::kArray) {
      if (a.items.size() != b.items.size()) return false;
      return UnifyPairs(a, b, 0, f, k);
    }
    if (pa && !pb) return EvalTerm(b, f, [&](const Value& v) { return UnifyValue(a, v, f, k); });
    if (pb) return EvalTerm(a, f, [&](const Value& v) { return UnifyValue(b, v, f, k); });
    return EvalTerm(a, f, [&](const Value& va) { return EvalTerm(b, f, [&](const Value& vb) { return va == vb ? k() : false; }); });
  }

  bool UnifyPairs(const Term& a, const Term& b, size_t i, Frame& f, Cont k) {
    if (i == a.items.size()) return k();
    return UnifyTerms(*a.items[i], *b.items[i], f, [&] { return UnifyPairs(a, b, i + 1, f, k); });
  }

  bool UnifyValue(const Term& t, const Value& v, Frame& f, Cont k) {
    switch (t.kind) {
      case TermKind::kVar: {
        if (t.slot >= 0) {
          const Value* cur = f.slots[static_cast<size_t>(t.slot)];
          if (!cur) {
            Binding b(f, t.slot, v);
            return k();
          }
          return *cur == v ? k() : false;
        }
        break;
      }
      case TermKind::kArray: {
        if (v.kind() != Kind::kArray || v.Elements().size() != t.items.size()) return false;
        return UnifyElems(t, v, 0, f, k);
      }
      case TermKind::kObject: {
        if (v.kind() != Kind::kObject || v.Items().size() * 2 != t.items.size()) return false;
        return UnifyMembers(t, v, 0, f, k);
      }
      default: break;
    }
    return EvalTerm(t, f, [&](const Value& x) { return x == v ? k() : false; });
  }

  bool UnifyElems(const Term& t, const Value& v, size_t i, Frame& f, Cont k) {
    if (i == t.items.size()) return k();
    return UnifyValue(*t.items[i], v.Elements()[i], f, [&] { return UnifyElems(t, v, i + 1, f, k); });
  }

  bool UnifyMembers(const Term& t, const Value& v, size_t i, Frame& f, Cont k) {
    if (i >= t.items.size()) return k();
    return EvalTerm(*t.items[i], f, [&](const Value& key) {
      const Value* member = v.Find(key);
      if (!member) return false;
      return UnifyValue(*t.items[i + 1], *member, f, [&] { return UnifyMembers(t, v, i + 2, f, k); });
    });
  }

  // ---- terms ----

  void CheckStack() const {
    char probe;
    if (reinterpret_cast<uintptr_t>(&probe) < stack_limit_) {
      throw EvalError{"eval_error: evaluation nested too deeply for the available stack"};
    }
  }

  bool EvalTerm(const Term& t, Frame& f, ValCont k) {
    CheckStack();
    switch (t.kind) {
      case TermKind::kScalar: return k(t.value);
      case TermKind::kVar: {
        if (t.slot == -2) return EvalRootRef(t, nullptr, f, k);
        const Value* v = f.slots[static_cast<size_t>(t.slot)];
        if (!v) Throw(t.loc, "eval_internal_error", fmt::format("var {} is unbound", t.name));
        return k(*v);
      }
      case TermKind::kRef: {
        const Term& head = *t.items[0];
        if (head.kind == TermKind::kVar && head.slot == -2) return EvalRootRef(head, &t, f, k);
        return EvalTerm(head, f, [&](const Value& v) { return WalkValue(v, t, 1, f, k); });
      }
      case TermKind::kArray:
      case TermKind::kSet: {
        std::vector<Value> out;
        out.reserve(t.items.size());
        return EvalItems(t, 0, out, f, [&] {
          return k(t.kind == TermKind::kArray ? Value::Array(out) : Value::Set(out));
        });
      }
      case TermKind::kObject: {
        std::vector<Value> out;
        out.reserve(t.items.size());
        return EvalItems(t, 0, out, f, [&] {
          std::vector<Item> items;
          items.reserve(out.size() / 2);
          for (size_t i = 0; i + 1 < out.size(); i += 2) items.emplace_back(out[i], out[i + 1]);
          return k(Value::Object(std::move(items)));
        });
      }
      case TermKind::kCall: return EvalCall(t, f, k);
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr: {
        std::vector<Value> out;
        EvalBody(*t.body, 0, f, [&] {
          EvalTerm(*t.items[0], f, [&](const Value& v) {
            out.push_back(v);
            return false;
          });
          return false;
        });
        return k(t.kind == TermKind::kArrayCompr ? Value::Array(std::move(out)) : Value::Set(std::move(out)));
      }
      case TermKind::kObjectCompr: {
        std::vector<Item> out;
        EvalBody(*t.body, 0, f, [&] {
          EvalTerm(*t.items[0], f, [&](const Value& key) {
            return EvalTerm(*t.items[1], f, [&](const Value& val) {
              for (const auto& [ek, ev] : out) {
                if (ek == key && ev != val) Throw(t.loc, "eval_conflict_error", "object keys must be unique");
              }
              out.emplace_back(key, val);
              return false;
            });
          });
          return false;
        });
        return k(Value::Object(std::move(out)));
      }
    }
    return false;
  }

  bool EvalItems(const Term& t, size_t i, std::vector<Value>& out, Frame& f, Cont k) {
    if (i == t.items.size()) return k();
    return EvalTerm(*t.items[i], f, [&](const Value& v) {
      out.push_back(v);
      bool stop = EvalItems(t, i + 1, out, f, k);
      out.pop_back();
      return stop;
    });
  }

  // ---- refs ----

  bool WalkValue(const Value& v, const Term& ref, size_t i, Frame& f, ValCont k) {
    if (i == ref.items.size()) return k(v);
    const Term& p = *ref.items[i];
    if (IsUnbound(p, f)) {
      return ForEachMember(v, [&](const Value& key, const Value& child) {
        Binding b(f, p.slot, key);
        return WalkValue(child, ref, i + 1, f, k);
      });
    }
    if (HasUnboundPattern(p, f)) {
      return ForEachMember(v, [&](const Value& key, const Value& child) {
        return UnifyValue(p, key, f, [&] { return WalkValue(child, ref, i + 1, f, k); });
      });
    }
    return EvalTerm(p, f, [&](const Value& key) {
      const Value* child = v.Find(key);
      if (!child) return false;
      return WalkValue(*child, ref, i + 1, f, k);
    });
  }

  bool EvalRootRef(const Term& head, const Term* ref, Frame& f, ValCont k) {
    static const Term kEmptyRef = [] {
      Term t;
      t.kind = TermKind::kRef;
      return t;
    }();
    const Term& r = ref ? *ref : kEmptyRef;
    size_t start = ref ? 1 : 0;
    if (head.name == "input") {
      // A copy: a with modifier further on may replace input_ while this value is bound.
      Value in = input_;
      if (!in.IsDefined()) return false;
      if (!ref) return k(in);
      return WalkValue(in, r, 1, f, k);
    }
    std::vector<std::string> path;
    return WalkData(c_.root(), path, r, ref ? start : r.items.size(), f, k);
  }

  const Value* Override(const std::vector<std::string>& path) const {
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
      if (it->first == path) return &it->second;
    }
    return nullptr;
  }

  bool WalkData(const DataNode& node, std::vector<std::string>& path, const Term& ref, size_t i, Frame& f,
                ValCont k) {
    if (!overrides_.empty()) {
      if (const Value* o = Override(path)) {
        Value v = *o;
        return WalkValue(v, ref, i, f, k);
      }
    }
    if (node.rules) {
      if (node.rules->kind == RuleKind::kFunction) return false;
      Value v = EvalRuleSet(*node.rules);
      if (!v.IsDefined()) return false;
      return WalkValue(v, ref, i, f, k);
    }
    if (i >= ref.items.size()) return k(NodeValue(node, path));
    const Term& p = *ref.items[i];
    auto step = [&](const std::string& name, const DataNode& child) {
      path.push_back(name);
      bool stop = WalkData(child, path, ref, i + 1, f, k);
      path.pop_back();
      return stop;
    };
    if (IsUnbound(p, f)) {
      for (const auto& [name, child] : node.children) {
        Value key = Value::String(name);
        Binding b(f, p.slot, key);
        if (step(name, *child)) return true;
      }
      return false;
    }
    return EvalTerm(p, f, [&](const Value& key) {
      if (key.kind() != Kind::kString) return false;
      auto it = node.children.find(key.AsString());
      if (it == node.children.end()) return false;
      return step(it->first, *it->second);
    });
  }

  Value NodeValue(const DataNode& node, std::vector<std::string>& path) {
    std::vector<Item> items;
    for (const auto& [name, child] : node.children) {
      path.push_back(name);
      Value v;
      if (const Value* o = Override(path)) {
        v = *o;
      } else if (child->rules) {
        if (child->rules->kind != RuleKind::kFunction) v = EvalRuleSet(*child->rules);
      } else {
        v = NodeValue(*child, path);
      }
      path.pop_back();
      if (v.IsDefined()) items.emplace_back(Value::String(name), v);
    }
    return Value::Object(std::move(items));
  }

  // ---- rules ----

  Value EvalRuleSet(const RuleSet& rs) {
    auto idx = static_cast<size_t>(rs.id);
    if (memo_->done[idx]) return memo_->values[idx];
    Value v;
    switch (rs.kind) {
      case RuleKind::kComplete: v = EvalComplete(rs); break;
      case RuleKind::kPartialSet: v = EvalPartialSet(rs); break;
      case RuleKind::kPartialObject: v = EvalPartialObject(rs); break;
      case RuleKind::kFunction: break;
    }
    memo_->done[idx] = 1;
    memo_->values[idx] = v;
    return v;
  }

  // The value of one definition with its else chain; args bind function parameters.
  Value EvalDefinition(const RuleSet& rs, const Rule& rule, const std::vector<const Value*>* args, std::string_view conflict) {
    for (const Rule* r = &rule; r; r = r->else_rule.get()) {
      Frame f(r->num_slots);
      Value result;
      auto body = [&] {
        return EvalBody(*r->body, 0, f, [&] {
          if (!r->value) {
            result = Value::Bool(true);
            return true;
          }
          // An undefined value leaves this solution out, so an else can still apply.
          EvalTerm(*r->value, f, [&](const Value& v) {
            if (result.IsDefined() && result != v) Throw(r->loc, "eval_conflict_error", std::string(conflict));
            result = v;
            return false;
          });
          return rs.constant_value && result.IsDefined();
        });
      };
      if (args) {
        BindArgs(*r, *args, 0, f, [&] {
          body();
          return false;
        });
      } else {
        body();
      }
      if (result.IsDefined()) return result;
    }
    return Value();
  }

  bool BindArgs(const Rule& r, const std::vector<const Value*>& args, size_t i, Frame& f, Cont k) {
    if (i == r.args.size()) return k();
    return UnifyValue(*r.args[i], *args[i], f, [&] { return BindArgs(r, args, i + 1, f, k); });
  }

  Value EvalComplete(const RuleSet& rs) {
    Value result;
    for (const auto& d : rs.defs) {
      Value v = EvalDefinition(rs, *d, nullptr, "complete rules must not produce multiple outputs");
      if (!v.IsDefined()) continue;
      if (result.IsDefined() && result != v) {
        Throw(d->loc, "eval_conflict_error", "complete rules must not produce multiple outputs");
      }
      result = v;
    }
    if (!result.IsDefined() && rs.default_rule) result = ConstValue(*rs.default_rule->value);
    return result;
  }

  Value ConstValue(const Term& t) {
    Frame f(0);
    Value out;
    EvalTerm(t, f, [&](const Value& v) {
      out = v;
      return true;
    });
    return out;
  }

  Value EvalPartialSet(const RuleSet& rs) {
    std::vector<Value> out;
    for (const auto& d : rs.defs) {
      Frame f(d->num_slots);
      EvalBody(*d->body, 0, f, [&] {
        EvalTerm(*d->key, f, [&](const Value& v) {
          out.push_back(v);
          return false;
        });
        return false;
      });
    }
    return Value::Set(std::move(out));
  }

  Value EvalPartialObject(const RuleSet& rs) {
    std::map<Value, Value> out;
    for (const auto& d : rs.defs) {
      Frame f(d->num_slots);
      EvalBody(*d->body, 0, f, [&] {
        EvalTerm(*d->key, f, [&](const Value& key) {
          return EvalTerm(*d->value, f, [&](const Value& val) {
            auto [it, inserted] = out.emplace(key, val);
            if (!inserted && it->second != val) {
              Throw(d->loc, "eval_conflict_error", "object keys must be unique");
            }
            return false;
          });
        });
        return false;
      });
    }
    std::vector<Item> items(out.begin(), out.end());
    return Value::Object(std::move(items));
  }

  // ---- calls ----

  bool EvalArgs(const Term& t, size_t n, size_t i, std::vector<const Value*>& out, Frame& f, Cont k) {
    if (i == n) return k();
    return EvalTerm(*t.items[i], f, [&](const Value& v) {
      out.push_back(&v);
      bool stop = EvalArgs(t, n, i + 1, out, f, k);
      out.pop_back();
      return stop;
    });
  }

  bool EvalCall(const Term& t, Frame& f, ValCont k) {
    // print has nowhere to write; like a print of undefined values, it always succeeds.
    if (t.target == CallTarget::kBuiltin && t.builtin->arity == kVariadic) return k(Value::Bool(true));
    size_t n = t.arity;
    bool has_output = t.items.size() == n + 1;
    std::vector<const Value*> args;
    args.reserve(n);
    return EvalArgs(t, n, 0, args, f, [&] {
      Value result;
      if (t.target == CallTarget::kBuiltin) {
        auto r = t.builtin->fn(ArgList(args.data(), args.size()), ctx_);
        if (!r) return false;  // a failing built-in leaves the expression undefined
        result = std::move(*r);
      } else {
        if (!t.func) return false;
        if (!overrides_.empty() && Override(t.func_path)) return false;
        result = CallFunction(*t.func, args);
      }
      if (!result.IsDefined()) return false;
      if (has_output) {
        return UnifyValue(*t.items[n], result, f, [&] { return k(Value::Bool(true)); });
      }
      return k(result);
    });
  }

  Value CallFunction(const RuleSet& rs, const std::vector<const Value*>& args) {
    if (++call_depth_ > 10000) Throw(Location{}, "eval_error", "call depth exceeded");
    Value result;
    for (const auto& d : rs.defs) {
      Value v = EvalDefinition(rs, *d, &args, "functions must not produce multiple outputs for same inputs");
      if (!v.IsDefined()) continue;
      if (result.IsDefined() && result != v) {
        Throw(d->loc, "eval_conflict_error", "functions must not produce multiple outputs for same inputs");
      }
      result = v;
    }
    --call_depth_;
    if (!result.IsDefined() && rs.default_rule) result = ConstValue(*rs.default_rule->value);
    return result;
  }

  const Compiler& c_;
  Value input_;
  BuiltinContext ctx_;
  std::unique_ptr<Memo> memo_;
  std::vector<std::pair<std::vector<std::string>, Value>> overrides_;
  int call_depth_ = 0;
  uintptr_t stack_limit_;

  friend class corvane::rego::PreparedQuery;
};

}  // namespace

base::Result<std::vector<QueryResult>> PreparedQuery::Eval(const Value& input, const EvalOptions& options) const {
  int64_t now = options.now_ns ? *options.now_ns
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  Evaluator ev(*compiler_, input, now);
  std::vector<QueryResult> out;
  try {
    Frame f(num_slots_);
    std::vector<Value> exprs;
    // Each solution records the named variables and the value of every expression.
    std::function<bool(size_t)> run = [&](size_t i) -> bool {
      if (i == body_->exprs.size()) {
        QueryResult r;
        // Variables local to a comprehension or an every body are unbound here and left out.
        for (const auto& [name, slot] : outputs_) {
          if (const Value* v = f.slots[static_cast<size_t>(slot)]) r.bindings.emplace_back(name, *v);
        }
        r.expressions = exprs;
        out.push_back(std::move(r));
        return false;
      }
      const Expr& e = body_->exprs[i];
      if (e.kind == ExprKind::kTerm && !e.negated && e.withs.empty()) {
        return ev.EvalTerm(*e.a, f, [&](const Value& v) {
          if (v.kind() == Kind::kBool && !v.AsBool()) return false;
          exprs.push_back(v);
          bool stop = run(i + 1);
          exprs.pop_back();
          return stop;
        });
      }
      return ev.EvalExpr(e, f, [&] {
        exprs.push_back(Value::Bool(true));
        bool stop = run(i + 1);
        exprs.pop_back();
        return stop;
      });
    };
    run(0);
  } catch (const EvalError& e) {
    return base::Fail(e.message);
  }
  return out;
}

}  // namespace corvane::rego
