// The standard built-in functions of the evaluator.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "rego/value.h"

namespace corvane::rego {

// What a built-in may read of the evaluation it runs in.
struct BuiltinContext {
  int64_t now_ns = 0;  // fixed for one evaluation
  // What is left of the evaluation's bound on the bytes of the values it builds. A built-in
  // whose result would pass it fails with ErrBudgetExceeded() before building the rest.
  uint64_t bytes_left = UINT64_MAX;
  // What is left of its bound on steps. The evaluator counts a step for each member and each 64
  // bytes of text a call is given; a built-in that does more (every member of one argument
  // against every member of another) spends the rest from here, and fails with
  // ErrStepsExceeded() when that would not fit.
  mutable uint64_t steps_left = UINT64_MAX;
};

// A built-in's result would pass the evaluation's bound: the evaluation ends with an error,
// where other failures of a built-in only leave its expression undefined.
const base::Error& ErrBudgetExceeded();
const base::Error& ErrStepsExceeded();

// The arguments of a call, by reference: values stay where the evaluator holds them.
class ArgList {
 public:
  ArgList(const Value* const* args, size_t n) : args_(args), n_(n) {}
  const Value& operator[](size_t i) const { return *args_[i]; }
  size_t size() const { return n_; }

 private:
  const Value* const* args_;
  size_t n_;
};

using BuiltinFn = base::Result<Value> (*)(ArgList args, const BuiltinContext& ctx);

struct Builtin {
  std::string_view name;
  int arity;  // kVariadic: any number of arguments
  BuiltinFn fn;
};

inline constexpr int kVariadic = -1;

// The built-in of that name, or nullptr. Nothing here reaches the network.
const Builtin* LookupBuiltin(std::string_view name);

// Printf-style formatting of values as sprintf does it; ErrBudgetExceeded() once the text
// passes max_bytes.
base::Result<std::string> Sprintf(std::string_view format, const Value& args, uint64_t max_bytes = UINT64_MAX);

}  // namespace corvane::rego
