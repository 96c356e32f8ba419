// Top-down evaluation with backtracking. Every step takes a continuation that runs once per
// solution; a continuation returns true to stop the enumeration early.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <type_traits>

#include "rego/builtins.h"
#include "rego/compiler.h"
#include "rego/index.h"
#include "rego/stack.h"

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

std::string PathText(const std::vector<std::string>& path) {
  std::string s = "data";
  for (const auto& p : path) s += "." + p;
  return s;
}

[[noreturn]] void Conflict(const Location& loc, const RuleSet& rs) {
  Throw(loc, "eval_conflict_error", fmt::format("rule {} produced conflicting values", PathText(rs.path)));
}

// The slots of the frames in use. Frames end in the reverse order they begin, so slots are
// taken from the top of a stack of chunks and given back by resetting it; nothing is allocated
// once the chunks have grown to the deepest evaluation.
class SlotArena {
 public:
  struct Mark {
    size_t chunk, used;
  };
  Mark Save() const { return {chunk_, used_}; }
  void Restore(Mark m) { chunk_ = m.chunk, used_ = m.used; }

  const Value** Alloc(size_t n) {
    if (chunks_.empty() || used_ + n > chunks_[chunk_].size()) {
      if (!chunks_.empty()) ++chunk_;
      if (chunk_ >= chunks_.size()) chunks_.emplace_back(std::max<size_t>(n, 1024));
      if (chunks_[chunk_].size() < n) chunks_[chunk_].resize(n);
      used_ = 0;
    }
    const Value** p = chunks_[chunk_].data() + used_;
    std::fill(p, p + n, nullptr);
    used_ += n;
    return p;
  }

 private:
  std::vector<std::vector<const Value*>> chunks_;
  size_t chunk_ = 0, used_ = 0;
};

// Variables point at their values: a value bound in a continuation outlives every use of the
// binding, since the binding ends when the continuation returns. This spares reference counting
// on values that many threads share.
struct Frame {
  Frame(SlotArena& arena, int n) : arena_(arena), mark_(arena.Save()), slots(arena.Alloc(static_cast<size_t>(n))) {}
  ~Frame() { arena_.Restore(mark_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  SlotArena& arena_;
  SlotArena::Mark mark_;
  const Value** slots;
};

// Binds a slot for the life of this object; v must outlive it.
struct Binding {
  Binding(Frame& f, int slot, const Value& v) : f_(f), slot_(slot) { f_.slots[slot] = &v; }
  ~Binding() { f_.slots[slot_] = nullptr; }
  Frame& f_;
  int slot_;
};

// A value owned here, or a constant of the compiled policy, which outlives every evaluation.
// Holding a constant by pointer spares the reference count that every thread deciding with
// the same policy would otherwise change at once.
class Held {
 public:
  void SetConst(const Value& v) {
    owned_ = Value();
    ptr_ = &v;
  }
  void Set(Value v) {
    owned_ = std::move(v);
    ptr_ = nullptr;
  }
  const Value& get() const { return ptr_ ? *ptr_ : owned_; }
  bool IsDefined() const { return get().IsDefined(); }

 private:
  Value owned_;
  const Value* ptr_ = nullptr;
};

struct Memo {
  Memo() = default;
  explicit Memo(size_t n) { Reset(n); }
  void Reset(size_t n) {
    done.assign(n, 0);
    values.resize(n);
  }
  // Drops the values (they may be the only holders of large documents).
  void Clear() {
    for (size_t i = 0; i < done.size(); ++i) {
      if (done[i]) values[i] = Held();
    }
  }
  std::vector<uint8_t> done;
  std::vector<Held> values;
};

// What an evaluation needs beyond its own stack, kept per thread between evaluations so a
// decision allocates as little as possible.
struct Scratch {
  SlotArena arena;
  Memo memo;
  bool busy = false;
};

// Sets the value at path inside doc, as "with" replaces part of a document: an object on the way
// gets the key, a number key replaces an element of an array in place, and anything else on the
// way becomes an object. False when a number key meets no array or names no element of it.
bool Upsert(const Value& doc, const std::vector<Value>& path, size_t i, const Value& v, Value& out) {
  if (i == path.size()) {
    out = v;
    return true;
  }
  const Value& key = path[i];
  if (doc.kind() != Kind::kObject && key.kind() == Kind::kNumber) {
    int64_t idx = -1;
    if (doc.kind() != Kind::kArray || !key.AsNumber().ToInt(&idx) || idx < 0 ||
        static_cast<uint64_t>(idx) >= doc.Elements().size()) {
      return false;
    }
    std::vector<Value> elems = doc.Elements();
    auto at = static_cast<size_t>(idx);
    Value inner;
    if (!Upsert(elems[at], path, i + 1, v, inner)) return false;
    elems[at] = std::move(inner);
    out = Value::Array(std::move(elems));
    return true;
  }
  std::vector<Item> items;
  if (doc.kind() == Kind::kObject) items = doc.Items();
  const Value* cur = doc.kind() == Kind::kObject ? doc.Find(key) : nullptr;
  Value inner;
  if (!Upsert(cur ? *cur : Value(), path, i + 1, v, inner)) return false;
  items.emplace_back(key, std::move(inner));
  out = Value::Object(std::move(items));
  return true;
}

// The text of a "with" target, as an error names it.
std::string TargetText(const Term& target) {
  std::string s = target.items[0]->name;
  for (size_t j = 1; j < target.items.size(); ++j) {
    const Value& k = target.items[j]->value;
    s += k.kind() == Kind::kString ? "." + k.AsString() : "[" + k.ToString() + "]";
  }
  return s;
}

// A document replaced by "with": data below path.
struct Override {
  std::vector<Value> path;
  const Value* value;
};

// A function replaced by "with": by another function or by a value.
struct Mock {
  const Builtin* builtin = nullptr;
  const RuleSet* func = nullptr;
  const Builtin* by_builtin = nullptr;
  const RuleSet* by_func = nullptr;
  const Value* value = nullptr;
};

// The document that rules with variables in their heads build at one path: objects that they
// and the rules below extend, and leaves (a rule's value, or a set of members) that none may
// extend or replace.
struct Tree {
  enum class Kind { kInterior, kLeaf, kSet };
  Kind kind = Kind::kInterior;
  Value leaf;
  std::map<Value, std::unique_ptr<Tree>> children;
  std::vector<Value> members;

  Value ToValue() const {
    switch (kind) {
      case Kind::kLeaf: return leaf;
      case Kind::kSet: return Value::Set(members);
      case Kind::kInterior: break;
    }
    std::vector<Item> items;
    items.reserve(children.size());
    for (const auto& [k, c] : children) items.emplace_back(k, c->ToValue());
    return Value::Object(std::move(items));
  }
};

const Value kTrue = Value::Bool(true);

const Builtin* WalkBuiltin() {
  static const Builtin* b = LookupBuiltin("walk");
  return b;
}

class Evaluator {
 public:
  Evaluator(const Compiler& c, const Value* input, int64_t now_ns, const EvalOptions& opts, Scratch& scratch)
      : c_(c), input_(input), arena_(scratch.arena), root_memo_(scratch.memo), memo_(&root_memo_),
        stack_limit_(StackLimit()), steps_left_(opts.max_steps), bytes_left_(opts.max_bytes),
        max_steps_(opts.max_steps), max_bytes_(opts.max_bytes) {
    ctx_.now_ns = now_ns;
    root_memo_.Reset(c.rule_set_count());
    // Comparisons draw on the steps too.
    outer_meter_ = SetCompareMeter(&steps_left_);
  }
  ~Evaluator() {
    SetCompareMeter(outer_meter_);
    root_memo_.Clear();
  }

  SlotArena& arena() { return arena_; }

  // ---- bounds ----

  void Step() {
    if (steps_left_ == 0) OverSteps();
    --steps_left_;
  }

  [[noreturn]] void OverSteps() const {
    throw EvalError{fmt::format("eval_error: evaluation exceeded its limit of {} steps", max_steps_)};
  }

  void Charge(uint64_t bytes) {
    if (bytes > bytes_left_) OverBytes();
    bytes_left_ -= bytes;
  }

  [[noreturn]] void OverBytes() const {
    throw EvalError{fmt::format("eval_error: evaluation exceeded its limit of {} bytes of values", max_bytes_)};
  }

  // A value built here: refused when nested too deep to free, compare or write safely.
  const Value& Built(const Value& v) const {
    if (v.Depth() > kMaxValueDepth) {
      throw EvalError{fmt::format("eval_error: value nested deeper than {} levels", kMaxValueDepth)};
    }
    return v;
  }

  // What a new value takes beyond the values it shares: its text or its slots.
  static uint64_t OwnBytes(const Value& v) {
    switch (v.kind()) {
      case Kind::kString: return v.AsString().size();
      case Kind::kArray:
      case Kind::kSet: return v.Elements().size() * sizeof(Value);
      case Kind::kObject: return v.Items().size() * sizeof(Item);
      default: return 0;
    }
  }

  // ---- bodies and expressions ----

  bool EvalBody(const Body& b, size_t i, Frame& f, Cont k) {
    if (i == b.exprs.size()) return k();
    return EvalExpr(b.exprs[i], f, [&] { return EvalBody(b, i + 1, f, k); });
  }

  bool EvalExpr(const Expr& e, Frame& f, Cont k) {
    CheckStack();
    Step();
    if (!e.withs.empty()) return EvalWith(e, f, k);
    return EvalPlain(e, f, k);
  }

  // The expression without its "with" modifiers.
  bool EvalPlain(const Expr& e, Frame& f, Cont k) {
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
          // Only a collection can have every member pass; anything else leaves it undefined.
          if (!coll.IsCollection()) return false;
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
          Step();
          if (fn(Value::Int(static_cast<int64_t>(i)), el[i])) return true;
        }
        return false;
      }
      case Kind::kSet:
        for (const auto& e : coll.Elements()) {
          Step();
          if (fn(e, e)) return true;
        }
        return false;
      case Kind::kObject:
        for (const auto& [key, val] : coll.Items()) {
          Step();
          if (fn(key, val)) return true;
        }
        return false;
      default: return false;
    }
  }

  // The first value of a term, or undefined.
  Value FirstValue(const Term& t, Frame& f) {
    Value out;
    EvalTerm(t, f, [&](const Value& x) {
      out = x;
      return true;
    });
    return out;
  }

  bool EvalWith(const Expr& e, Frame& f, Cont k) {
    // The values of the modifiers first, then the expression under them; the rest of the body
    // runs with the documents as they were.
    size_t n = e.withs.size();
    std::vector<Value> values(n);
    std::vector<std::vector<Value>> paths(n);
    Value new_input;
    bool input_changed = false;
    for (size_t i = 0; i < n; ++i) {
      const With& w = e.withs[i];
      bool function_value = w.builtin_value || w.func_value;
      if (!function_value) {
        values[i] = FirstValue(*w.value, f);
        if (!values[i].IsDefined()) return false;
      }
      if (w.builtin_target || w.func_target) continue;
      const auto& items = w.target->items;
      for (size_t j = 1; j < items.size(); ++j) paths[i].push_back(items[j]->value);
      if (items[0]->name == "input") {
        Value doc = input_changed ? new_input : (input_ ? *input_ : Value());
        if (!Upsert(doc, paths[i], 0, values[i], new_input)) BadPath(e, w);
        input_changed = true;
      }
    }
    const Value* outer_input = input_;
    Memo* outer_memo = memo_;
    std::vector<Override> inner_overrides(overrides_);
    std::vector<Mock> inner_mocks(mocks_);
    // Documents merged into one that an outer or earlier "with" put in place.
    std::deque<Value> merged;
    for (size_t i = 0; i < n; ++i) {
      const With& w = e.withs[i];
      if (w.builtin_target || w.func_target) {
        inner_mocks.push_back(Mock{w.builtin_target, w.func_target, w.builtin_value, w.func_value,
                                   w.builtin_value || w.func_value ? nullptr : &values[i]});
      } else if (w.target->items[0]->name == "data") {
        inner_overrides.push_back(DataOverride(e, w, inner_overrides, paths[i], values[i], merged));
      }
    }
    const Value* inner_input = input_changed ? &new_input : input_;
    Memo inner_memo(c_.rule_set_count());
    auto enter = [&] {
      input_ = inner_input;
      overrides_.swap(inner_overrides);
      mocks_.swap(inner_mocks);
      memo_ = &inner_memo;
    };
    auto leave = [&] {
      input_ = outer_input;
      overrides_.swap(inner_overrides);
      mocks_.swap(inner_mocks);
      memo_ = outer_memo;
    };
    enter();
    bool stop;
    try {
      stop = EvalPlain(e, f, [&] {
        leave();
        bool s = k();
        enter();
        return s;
      });
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return stop;
  }

  [[noreturn]] static void BadPath(const Expr& e, const With& w) {
    Throw(e.loc, "eval_conflict_error", "bad document path: " + TargetText(*w.target));
  }

  // The override a "with" on data makes: below a document that an override already replaces,
  // that document with the part set, so the later one does not hide the earlier.
  static Override DataOverride(const Expr& e, const With& w, const std::vector<Override>& in_force,
                               const std::vector<Value>& path, const Value& v, std::deque<Value>& merged) {
    for (auto it = in_force.rbegin(); it != in_force.rend(); ++it) {
      const auto& p = it->path;
      if (p.size() > path.size() || !std::equal(p.begin(), p.end(), path.begin())) continue;
      if (p.size() == path.size()) break;
      merged.emplace_back();
      if (!Upsert(*it->value, path, p.size(), v, merged.back())) BadPath(e, w);
      return Override{p, &merged.back()};
    }
    // Data holds no documents of its own to index into.
    for (const auto& key : path) {
      if (key.kind() == Kind::kNumber) BadPath(e, w);
    }
    return Override{path, &v};
  }

  // ---- unification ----

  bool IsUnbound(const Term& t, const Frame& f) const {
    return t.kind == TermKind::kVar && t.slot >= 0 && !f.slots[t.slot];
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
          const Value* cur = f.slots[t.slot];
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
    if (StackPosition() < stack_limit_) {
      throw EvalError{"eval_error: evaluation nested too deeply for the available stack"};
    }
  }

  bool EvalTerm(const Term& t, Frame& f, ValCont k) {
    switch (t.kind) {
      case TermKind::kScalar: return k(t.value);
      case TermKind::kVar: {
        if (t.slot == -2) return EvalRootRef(t, nullptr, f, k);
        const Value* v = f.slots[t.slot];
        if (!v) Throw(t.loc, "eval_internal_error", fmt::format("var {} is unbound", t.name));
        return k(*v);
      }
      case TermKind::kRef: {
        CheckStack();
        const Term& head = *t.items[0];
        if (head.kind == TermKind::kVar && head.slot == -2) return EvalRootRef(head, &t, f, k);
        return EvalTerm(head, f, [&](const Value& v) { return WalkValue(v, t, 1, f, k); });
      }
      case TermKind::kArray:
      case TermKind::kSet: {
        CheckStack();
        std::vector<Value> out;
        out.reserve(t.items.size());
        return EvalItems(t, 0, out, f, [&] {
          Charge(out.size() * sizeof(Value));
          return k(Built(t.kind == TermKind::kArray ? Value::Array(out) : Value::Set(out)));
        });
      }
      case TermKind::kObject: {
        CheckStack();
        std::vector<Value> out;
        out.reserve(t.items.size());
        return EvalItems(t, 0, out, f, [&] {
          Charge(out.size() / 2 * sizeof(Item));
          std::vector<Item> items;
          items.reserve(out.size() / 2);
          for (size_t i = 0; i + 1 < out.size(); i += 2) items.emplace_back(out[i], out[i + 1]);
          return k(Built(Value::Object(std::move(items))));
        });
      }
      case TermKind::kCall: CheckStack(); return EvalCall(t, f, k);
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr: {
        CheckStack();
        std::vector<Value> out;
        EvalBody(*t.body, 0, f, [&] {
          EvalTerm(*t.items[0], f, [&](const Value& v) {
            Charge(sizeof(Value));
            out.push_back(v);
            return false;
          });
          return false;
        });
        return k(Built(t.kind == TermKind::kArrayCompr ? Value::Array(std::move(out)) : Value::Set(std::move(out))));
      }
      case TermKind::kObjectCompr: {
        CheckStack();
        std::map<Value, Value> out;
        EvalBody(*t.body, 0, f, [&] {
          EvalTerm(*t.items[0], f, [&](const Value& key) {
            return EvalTerm(*t.items[1], f, [&](const Value& val) {
              Charge(sizeof(Item));
              auto [it, inserted] = out.emplace(key, val);
              if (!inserted && it->second != val) Throw(t.loc, "eval_conflict_error", "object keys must be unique");
              return false;
            });
          });
          return false;
        });
        return k(Built(Value::Object(std::vector<Item>(out.begin(), out.end()))));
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
    if (p.kind == TermKind::kScalar) {
      const Value* child = p.value.kind() == Kind::kString && v.kind() == Kind::kObject ? v.FindKey(p.value.AsString())
                                                                                       : v.Find(p.value);
      if (!child) return false;
      return WalkValue(*child, ref, i + 1, f, k);
    }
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
    if (head.name == "input") {
      // Held by pointer: a with modifier further on may point input_ elsewhere while this
      // value is bound, but the value it pointed at lives until the modifier's scope ends.
      const Value* in = input_;
      if (!in) return false;
      if (!ref) return k(*in);
      return WalkValue(*in, *ref, 1, f, k);
    }
    static const Term kEmptyRef = [] {
      Term t;
      t.kind = TermKind::kRef;
      return t;
    }();
    const Term& r = ref ? *ref : kEmptyRef;
    std::vector<Value> path;
    if (ref && ref->data_node && overrides_.empty()) return WalkData(ref->data_node, path, r, 1 + ref->data_depth, f, k);
    return WalkData(&c_.root(), path, r, ref ? 1 : 0, f, k);
  }

  // ---- data ----

  const Value* OverrideAt(const std::vector<Value>& path) const {
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
      if (it->path == path) return it->value;
    }
    return nullptr;
  }

  // Keys that overrides add below path, besides the rule tree's own.
  void OverrideKeys(const std::vector<Value>& path, std::vector<Value>& out) const {
    for (const auto& o : overrides_) {
      if (o.path.size() <= path.size() || !std::equal(path.begin(), path.end(), o.path.begin())) continue;
      const Value& key = o.path[path.size()];
      if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
  }

  const DataNode* Child(const DataNode* node, const Value& key) const {
    if (!node || key.kind() != Kind::kString) return nullptr;
    auto it = node->children.find(key.AsString());
    return it == node->children.end() ? nullptr : it->second.get();
  }

  // node may be null below the rule tree, where only overrides supply documents. path is kept
  // only while overrides are in effect.
  bool WalkData(const DataNode* node, std::vector<Value>& path, const Term& ref, size_t i, Frame& f, ValCont k) {
    bool tracking = !overrides_.empty();
    if (tracking) {
      if (const Value* o = OverrideAt(path)) return WalkValue(*o, ref, i, f, k);
    }
    if (node && node->rules) {
      if (node->rules->kind == RuleKind::kFunction) return false;
      const Value& v = EvalRuleSet(*node->rules);
      if (!v.IsDefined()) return false;
      return WalkValue(v, ref, i, f, k);
    }
    if (i >= ref.items.size()) {
      Value v = NodeValue(node, path);
      if (!v.IsDefined()) return false;
      return k(v);
    }
    const Term& p = *ref.items[i];
    auto step = [&](const Value& key, const DataNode* child) {
      if (tracking) path.push_back(key);
      bool stop = WalkData(child, path, ref, i + 1, f, k);
      if (tracking) path.pop_back();
      return stop;
    };
    if (p.kind == TermKind::kScalar) {
      const DataNode* child = Child(node, p.value);
      if (!child && !tracking) return false;
      return step(p.value, child);
    }
    if (IsUnbound(p, f)) {
      std::vector<Value> keys;
      if (node) {
        for (const auto& [name, child] : node->children) keys.push_back(Value::String(name));
      }
      if (tracking) OverrideKeys(path, keys);
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys) {
        Binding b(f, p.slot, key);
        if (step(key, Child(node, key))) return true;
      }
      return false;
    }
    return EvalTerm(p, f, [&](const Value& key) {
      const DataNode* child = Child(node, key);
      if (!child && !tracking) return false;
      return step(key, child);
    });
  }

  // The document at a node of the rule tree: its rules' values by name. Undefined where
  // nothing (neither a rule nor an override) is.
  Value NodeValue(const DataNode* node, std::vector<Value>& path) {
    bool tracking = !overrides_.empty();
    if (tracking) {
      if (const Value* o = OverrideAt(path)) return *o;
    }
    if (!node && !tracking) return Value();
    if (node && node->rules) {
      return node->rules->kind == RuleKind::kFunction ? Value() : EvalRuleSet(*node->rules);
    }
    std::vector<Value> keys;
    if (node) {
      for (const auto& [name, child] : node->children) keys.push_back(Value::String(name));
    }
    if (tracking) OverrideKeys(path, keys);
    if (!node && keys.empty()) return Value();
    std::vector<Item> items;
    for (const auto& key : keys) {
      if (tracking) path.push_back(key);
      Value v = NodeValue(Child(node, key), path);
      if (tracking) path.pop_back();
      if (v.IsDefined()) items.emplace_back(key, std::move(v));
    }
    return Value::Object(std::move(items));
  }

  // ---- rules ----

  const Value& EvalRuleSet(const RuleSet& rs) { return EvalRuleSetHeld(rs).get(); }

  const Held& EvalRuleSetHeld(const RuleSet& rs) {
    auto idx = static_cast<size_t>(rs.id);
    if (memo_->done[idx]) return memo_->values[idx];
    Held v;
    switch (rs.kind) {
      case RuleKind::kComplete: v = EvalComplete(rs); break;
      case RuleKind::kPartialSet: v.Set(EvalPartialSet(rs)); break;
      case RuleKind::kPartialObject: v.Set(EvalObjectRules(rs)); break;
      case RuleKind::kFunction: break;
    }
    memo_->done[idx] = 1;
    memo_->values[idx] = std::move(v);
    return memo_->values[idx];
  }

  // The rule a value term names whole ("x := data.a.b" where data.a.b is a rule), if any.
  const RuleSet* WholeRule(const Term& t) const {
    if (t.kind != TermKind::kRef || !t.data_node || !t.data_node->rules || !overrides_.empty()) return nullptr;
    const RuleSet* rs = t.data_node->rules;
    if (rs->kind == RuleKind::kFunction || t.items.size() != 1 + t.data_depth) return nullptr;
    return rs;
  }

  // Calls fn for each definition that may succeed, in order.
  template <class F>
  void ForEachDefinition(const RuleSet& rs, F&& fn) {
    if (rs.index && mocks_.empty()) {
      size_t n = rs.defs.size();
      uint8_t inline_selected[256];
      std::vector<uint8_t> more(n > sizeof inline_selected ? n : 0);
      std::span<uint8_t> selected(n > sizeof inline_selected ? more.data() : inline_selected, n);
      std::fill(selected.begin(), selected.end(), 0);
      SelectDefinitions(*rs.index, input_, selected);
      for (size_t i = 0; i < n; ++i) {
        if (selected[i]) fn(*rs.defs[i]);
      }
      return;
    }
    for (const auto& d : rs.defs) fn(*d);
  }

  // The value of one definition with its else chain; args bind function parameters.
  Held EvalDefinition(const RuleSet& rs, const Rule& rule, const ArgList* args) {
    for (const Rule* r = &rule; r; r = r->else_rule.get()) {
      Frame f(arena_, r->num_slots);
      Held result;
      auto take = [&](const Value& v, auto&& set) {
        if (result.IsDefined() && result.get() != v) {
          if (args) Throw(r->loc, "eval_conflict_error", "functions must not produce multiple outputs for same inputs");
          Conflict(r->loc, rs);
        }
        set();
      };
      auto body = [&] {
        return EvalBody(*r->body, 0, f, [&] {
          if (!r->value) {
            result.SetConst(kTrue);
            return true;
          }
          // An undefined value leaves this solution out, so an else can still apply.
          if (r->value->kind == TermKind::kScalar) {
            take(r->value->value, [&] { result.SetConst(r->value->value); });
          } else if (const RuleSet* whole = WholeRule(*r->value)) {
            const Held& h = EvalRuleSetHeld(*whole);
            if (h.IsDefined()) take(h.get(), [&] { result = h; });
          } else {
            EvalTerm(*r->value, f, [&](const Value& v) {
              take(v, [&] { result.Set(v); });
              return false;
            });
          }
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
    return Held();
  }

  bool BindArgs(const Rule& r, const ArgList& args, size_t i, Frame& f, Cont k) {
    if (i == r.args.size()) return k();
    return UnifyValue(*r.args[i], args[i], f, [&] { return BindArgs(r, args, i + 1, f, k); });
  }

  Held EvalComplete(const RuleSet& rs) {
    Held result;
    ForEachDefinition(rs, [&](const Rule& d) {
      Held v = EvalDefinition(rs, d, nullptr);
      if (!v.IsDefined()) return;
      if (result.IsDefined() && result.get() != v.get()) Conflict(d.loc, rs);
      result = std::move(v);
    });
    if (!result.IsDefined() && rs.default_rule) result.SetConst(rs.default_rule->value->value);
    return result;
  }

  Value EvalPartialSet(const RuleSet& rs) {
    std::vector<Value> out;
    ForEachDefinition(rs, [&](const Rule& d) {
      Frame f(arena_, d.num_slots);
      EvalBody(*d.body, 0, f, [&] {
        EvalTerm(*d.key, f, [&](const Value& v) {
          Charge(sizeof(Value));
          out.push_back(v);
          return false;
        });
        return false;
      });
    });
    return Value::Set(std::move(out));
  }

  // The object that the rules with variables in their heads build, merged with the documents
  // of the rules below their path.
  Value EvalObjectRules(const RuleSet& rs) {
    Tree root;
    AddStatic(*rs.node, root);
    ForEachDefinition(rs, [&](const Rule& d) {
      Frame f(arena_, d.num_slots);
      std::vector<Value> keys;
      EvalBody(*d.body, 0, f, [&] {
        EvalKeys(d, 0, keys, f, [&] {
          const Term* leaf = d.key ? d.key.get() : d.value.get();
          if (!leaf) {
            Insert(root, rs, d, keys, Value::Bool(true));
            return false;
          }
          EvalTerm(*leaf, f, [&](const Value& v) {
            Insert(root, rs, d, keys, v);
            return false;
          });
          return false;
        });
        return false;
      });
    });
    return root.ToValue();
  }

  // The documents of the rules below an object-building path: paths without rules and the
  // objects other object-building rules make stay open, the rest are leaves.
  void AddStatic(const DataNode& node, Tree& t) {
    for (const auto& [name, child] : node.children) {
      auto c = std::make_unique<Tree>();
      if (!child->rules) {
        AddStatic(*child, *c);
      } else if (child->rules->kind == RuleKind::kFunction) {
        continue;
      } else {
        const Value& v = EvalRuleSet(*child->rules);
        if (!v.IsDefined()) continue;
        if (child->rules->kind == RuleKind::kPartialObject) {
          for (const auto& [k, e] : v.Items()) {
            auto leaf = std::make_unique<Tree>();
            leaf->kind = Tree::Kind::kLeaf;
            leaf->leaf = e;
            c->children.emplace(k, std::move(leaf));
          }
        } else {
          c->kind = Tree::Kind::kLeaf;
          c->leaf = v;
        }
      }
      t.children.emplace(Value::String(name), std::move(c));
    }
  }

  bool EvalKeys(const Rule& d, size_t i, std::vector<Value>& keys, Frame& f, Cont k) {
    if (i == d.ref_tail.size()) return k();
    return EvalTerm(*d.ref_tail[i], f, [&](const Value& key) {
      keys.push_back(key);
      bool stop = EvalKeys(d, i + 1, keys, f, k);
      keys.pop_back();
      return stop;
    });
  }

  // Puts v at keys (a member of the set there for "contains" rules); anything already there
  // other than the same value, or a leaf on the way, is a conflict.
  void Insert(Tree& root, const RuleSet& rs, const Rule& d, const std::vector<Value>& keys, const Value& v) {
    Charge(keys.size() * sizeof(Tree) + sizeof(Value));
    bool multi = d.key != nullptr;
    size_t walk = multi ? keys.size() : keys.size() - 1;
    Tree* t = &root;
    for (size_t i = 0; i < walk; ++i) {
      if (t->kind != Tree::Kind::kInterior) Conflict(d.loc, rs);
      auto& c = t->children[keys[i]];
      if (!c) {
        c = std::make_unique<Tree>();
        if (multi && i + 1 == walk) c->kind = Tree::Kind::kSet;
      }
      t = c.get();
    }
    if (multi) {
      if (t->kind != Tree::Kind::kSet) Conflict(d.loc, rs);
      t->members.push_back(v);
      return;
    }
    if (t->kind != Tree::Kind::kInterior) Conflict(d.loc, rs);
    auto& c = t->children[keys.back()];
    if (!c) {
      c = std::make_unique<Tree>();
      c->kind = Tree::Kind::kLeaf;
      c->leaf = v;
      return;
    }
    if (c->kind != Tree::Kind::kLeaf || c->leaf != v) Conflict(d.loc, rs);
  }

  // ---- calls ----

  bool EvalArgs(const Term& t, size_t n, size_t i, const Value** out, Frame& f, Cont k) {
    if (i == n) return k();
    return EvalTerm(*t.items[i], f, [&](const Value& v) {
      out[i] = &v;
      return EvalArgs(t, n, i + 1, out, f, k);
    });
  }

  const Mock* FindMock(const Term& t) const {
    for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it) {
      if ((t.builtin && it->builtin == t.builtin) || (t.func && it->func == t.func)) return &*it;
    }
    return nullptr;
  }

  // What one member or 64 bytes of text given to a built-in cost: it may go through all of
  // them, and a loop may call it again for each of its own steps.
  static uint64_t ArgWork(const Value& v) {
    switch (v.kind()) {
      case Kind::kString: return v.AsString().size() / 64;
      case Kind::kArray:
      case Kind::kSet: return v.Elements().size();
      case Kind::kObject: return v.Items().size();
      default: return 0;
    }
  }

  // Built-ins whose work does not grow with their arguments: lookups by key or member, sizes
  // of collections, kinds. Comparisons count their own work.
  static bool SizeIndependent(const Builtin& b, ArgList args) {
    static const std::set<const Builtin*> flat = [] {
      std::set<const Builtin*> out;
      for (std::string_view name : {"internal.member_3", "object.get", "is_number", "is_string", "is_boolean", "is_array",
                                    "is_set", "is_object", "is_null", "type_name", "equal", "neq", "lt", "lte", "gt",
                                    "gte"}) {
        out.insert(LookupBuiltin(name));
      }
      return out;
    }();
    static const Builtin* member = LookupBuiltin("internal.member_2");
    static const Builtin* count = LookupBuiltin("count");
    if (flat.count(&b)) return true;
    if (&b == member) return args[1].kind() == Kind::kSet;
    if (&b == count) return args[0].kind() != Kind::kString;
    return false;
  }

  void ChargeSteps(uint64_t units) {
    if (units > steps_left_) OverSteps();
    steps_left_ -= units;
  }

  Value CallBuiltin(const Builtin& b, ArgList args) {
    if (!SizeIndependent(b, args)) {
      uint64_t work = 0;
      for (size_t i = 0; i < args.size(); ++i) work += ArgWork(args[i]);
      ChargeSteps(work);
    }
    ctx_.bytes_left = bytes_left_;
    ctx_.steps_left = steps_left_;
    auto r = b.fn(args, ctx_);
    steps_left_ = std::min(steps_left_, ctx_.steps_left);
    if (!r) {
      if (base::Is(r.error(), ErrStepsExceeded())) OverSteps();
      if (base::Is(r.error(), ErrBudgetExceeded())) OverBytes();
      // Any other failure of a built-in leaves the expression undefined.
      return Value();
    }
    Charge(OwnBytes(*r));
    Built(*r);
    return std::move(*r);
  }

  bool EvalCall(const Term& t, Frame& f, ValCont k) {
    Step();
    const Mock* mock = mocks_.empty() ? nullptr : FindMock(t);
    // print has nowhere to write; like a print of undefined values, it always succeeds.
    if (!mock && t.target == CallTarget::kBuiltin && t.builtin->arity == kVariadic) return k(Value::Bool(true));
    size_t n = t.arity;
    bool has_output = t.items.size() == n + 1;
    if (!mock && t.builtin == WalkBuiltin()) return EvalWalk(t, f, k);
    // Calls rarely take more than a few arguments: those need no allocation.
    const Value* inline_args[8];
    std::vector<const Value*> more_args(n > 8 ? n : 0);
    const Value** arg_slots = n > 8 ? more_args.data() : inline_args;
    ArgList args(arg_slots, n);
    return EvalArgs(t, n, 0, arg_slots, f, [&] {
      Value result;
      if (mock) {
        if (mock->value) {
          result = *mock->value;
        } else if (mock->by_builtin) {
          result = CallBuiltin(*mock->by_builtin, args);
        } else {
          result = CallReplacement(*mock->by_func, args);
        }
      } else if (t.target == CallTarget::kBuiltin) {
        result = CallBuiltin(*t.builtin, args);
      } else {
        if (!t.func) return false;
        result = CallFunction(*t.func, args);
      }
      if (!result.IsDefined()) return false;
      if (has_output) {
        return UnifyValue(*t.items[n], result, f, [&] { return k(Value::Bool(true)); });
      }
      return k(result);
    });
  }

  // walk(x, [path, value]): every document inside x with the path to it, x itself first.
  bool EvalWalk(const Term& t, Frame& f, ValCont k) {
    bool has_output = t.items.size() == 2;
    return EvalTerm(*t.items[0], f, [&](const Value& x) {
      std::vector<Value> path;
      return WalkDocs(x, path, [&](const Value& pair) {
        if (has_output) return UnifyValue(*t.items[1], pair, f, [&] { return k(Value::Bool(true)); });
        return k(pair);
      });
    });
  }

  bool WalkDocs(const Value& x, std::vector<Value>& path, ValCont k) {
    CheckStack();
    Step();
    Charge((path.size() + 2) * sizeof(Value));
    if (k(Value::Array({Value::Array(path), x}))) return true;
    return ForEachMember(x, [&](const Value& key, const Value& child) {
      path.push_back(key);
      bool stop = WalkDocs(child, path, k);
      path.pop_back();
      return stop;
    });
  }

  Value CallFunction(const RuleSet& rs, const ArgList& args) {
    if (++call_depth_ > 10000) Throw(Location{}, "eval_error", "call depth exceeded");
    Value result;
    for (const auto& d : rs.defs) {
      Value v = EvalDefinition(rs, *d, &args).get();
      if (!v.IsDefined()) continue;
      if (result.IsDefined() && result != v) {
        Throw(d->loc, "eval_conflict_error", "functions must not produce multiple outputs for same inputs");
      }
      result = std::move(v);
    }
    --call_depth_;
    if (!result.IsDefined() && rs.default_rule) result = rs.default_rule->value->value;
    return result;
  }

  // A replacement function runs in a scope of its own: no replacement is in force there, so it
  // may call the function it replaces, only those its own body makes. Rules it reaches are
  // remembered apart from the scope that replaced it.
  Value CallReplacement(const RuleSet& rs, const ArgList& args) {
    std::vector<Mock> outer_mocks;
    outer_mocks.swap(mocks_);
    Memo* outer_memo = memo_;
    Memo scope_memo(c_.rule_set_count());
    memo_ = &scope_memo;
    struct Restore {
      Evaluator& ev;
      std::vector<Mock>& mocks;
      Memo* memo;
      ~Restore() {
        ev.mocks_.swap(mocks);
        ev.memo_ = memo;
      }
    } restore{*this, outer_mocks, outer_memo};
    return CallFunction(rs, args);
  }

  const Compiler& c_;
  const Value* input_;
  BuiltinContext ctx_;
  SlotArena& arena_;
  Memo& root_memo_;
  Memo* memo_;
  std::vector<Override> overrides_;
  std::vector<Mock> mocks_;
  int call_depth_ = 0;
  uintptr_t stack_limit_;
  uint64_t steps_left_, bytes_left_;
  const uint64_t max_steps_, max_bytes_;
  uint64_t* outer_meter_ = nullptr;
};

}  // namespace

base::Result<std::vector<QueryResult>> PreparedQuery::Eval(const Value& input, const EvalOptions& options) const {
  int64_t now = options.now_ns ? *options.now_ns
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  std::vector<QueryResult> out;
  // Nothing thrown below may leave: a policy's evaluation ends in a value or an error.
  try {
    thread_local Scratch thread_scratch;
    std::unique_ptr<Scratch> own;
    Scratch* scratch = &thread_scratch;
    if (scratch->busy) {
      own = std::make_unique<Scratch>();
      scratch = own.get();
    }
    scratch->busy = true;
    struct Release {
      Scratch* s;
      ~Release() { s->busy = false; }
    } release{scratch};
    Evaluator ev(*compiler_, input.IsDefined() ? &input : nullptr, now, options, *scratch);
    Frame f(ev.arena(), num_slots_);
    std::vector<Value> exprs;
    // Each solution records the named variables and the value of every expression.
    struct Run {
      const PreparedQuery& q;
      Evaluator& ev;
      Frame& f;
      std::vector<Value>& exprs;
      std::vector<QueryResult>& out;
      bool operator()(size_t i) {
        if (i == q.body_->exprs.size()) {
          QueryResult r;
          // Variables local to a comprehension or an every body are unbound here and left out.
          for (const auto& [name, slot] : q.outputs_) {
            if (const Value* v = f.slots[slot]) r.bindings.emplace_back(name, *v);
          }
          r.expressions = exprs;
          out.push_back(std::move(r));
          return false;
        }
        const Expr& e = q.body_->exprs[i];
        if (e.kind == ExprKind::kTerm && !e.negated && e.withs.empty()) {
          return ev.EvalTerm(*e.a, f, [&](const Value& v) {
            if (v.kind() == Kind::kBool && !v.AsBool()) return false;
            exprs.push_back(v);
            bool stop = (*this)(i + 1);
            exprs.pop_back();
            return stop;
          });
        }
        return ev.EvalExpr(e, f, [&] {
          exprs.push_back(Value::Bool(true));
          bool stop = (*this)(i + 1);
          exprs.pop_back();
          return stop;
        });
      }
    } run{*this, ev, f, exprs, out};
    try {
      run(0);
    } catch (const CompareWorkExceeded&) {
      ev.OverSteps();
    }
  } catch (const EvalError& e) {
    return base::Fail(e.message);
  } catch (const std::bad_alloc&) {
    return base::Fail("eval_error: out of memory");
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("eval_error: {}", e.what()));
  } catch (...) {
    return base::Fail("eval_error: evaluation failed");
  }
  return out;
}

}  // namespace corvane::rego
