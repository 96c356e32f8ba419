// Helpers shared by the files that implement built-in functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "rego/builtins.h"
#include "rego/value.h"

namespace corvane::rego::builtins {

using Args = ArgList;
// Wide enough for any sum or product of two int64 values.
__extension__ typedef __int128 Int128;
using R = base::Result<Value>;

inline base::Error TypeError(size_t i, std::string_view want, const Value& got) {
  return base::MakeError(fmt::format("operand {} must be {} but got {}", i + 1, want, KindName(got.kind())));
}

inline base::Result<std::string> Str(Args a, size_t i) {
  if (a[i].kind() != Kind::kString) return base::Fail(TypeError(i, "string", a[i]));
  return a[i].AsString();
}

inline base::Result<Number> Num(Args a, size_t i) {
  if (a[i].kind() != Kind::kNumber) return base::Fail(TypeError(i, "number", a[i]));
  return a[i].AsNumber();
}

inline base::Result<int64_t> Int(Args a, size_t i) {
  auto n = Num(a, i);
  if (!n) return base::Fail(n.error());
  int64_t v;
  if (!n->ToInt(&v)) return base::Fail(fmt::format("operand {} must be integer number within 64 bits", i + 1));
  return v;
}

// Elements of an array or a set.
inline base::Result<const std::vector<Value>*> Coll(Args a, size_t i) {
  if (a[i].kind() != Kind::kArray && a[i].kind() != Kind::kSet) return base::Fail(TypeError(i, "array or set", a[i]));
  return &a[i].Elements();
}

#define TRY(var, expr)                              \
  auto var##_r = (expr);                            \
  if (!var##_r) return base::Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// Fails with ErrBudgetExceeded() when a result of n bytes would not fit what is left.
inline base::Status Fits(uint64_t n, const BuiltinContext& ctx) {
  if (n > ctx.bytes_left) return base::Fail(ErrBudgetExceeded());
  return base::Ok();
}

// Spends n steps of what is left, or fails with ErrStepsExceeded() when they are not there.
inline base::Status Spend(uint64_t n, const BuiltinContext& ctx) {
  if (n > ctx.steps_left) return base::Fail(ErrStepsExceeded());
  ctx.steps_left -= n;
  return base::Ok();
}

inline Value B(bool b) { return Value::Bool(b); }
inline Value S(std::string s) { return Value::String(std::move(s)); }
inline Value N(Number n) { return Value::Num(n); }

// The tables of the other files, joined by LookupBuiltin.
std::span<const Builtin> TimeBuiltins();
std::span<const Builtin> MoreBuiltins();

}  // namespace corvane::rego::builtins
