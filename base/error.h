// Errors as values: a message, the causes it wraps and an identity for sentinels.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::base {

class Error {
 public:
  // A new error with its own identity: declare sentinels with it and compare with Is().
  static Error New(std::string message);

  // The full text: for a wrapped error, "context: cause".
  const std::string& Message() const;
  // The errors this one wraps, outermost first (two for "a: b" joins).
  const std::vector<Error>& Causes() const;
  // A typed payload carried by this error (see As()).
  const std::any& Payload() const;

  // Same identity: the same New() call made both.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // A copy of this error's text and causes that carries a typed payload.
  static Error WithPayload(std::string message, std::any payload, std::vector<Error> causes = {});

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error MakeError(std::string message, std::vector<Error> causes);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Builds an error with the given text that wraps the given causes.
Error MakeError(std::string message, std::vector<Error> causes = {});

// "message: cause", keeping the cause reachable.
Error Wrap(const Error& cause, std::string_view message);

// True when target's identity is err or any error it wraps, at any depth.
bool Is(const Error& err, const Error& target);
template <class T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && Is(r.error(), target);
}

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace detail

// fmt-style formatting; every Error argument is written as its text and kept as a cause,
// as a "%w" verb would: Errorf("unable to read {}: {}", path, err).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  return MakeError(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Shorthand for returning a failure from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(MakeError(std::move(message))); }

}  // namespace corvane::base

template <>
struct fmt::formatter<corvane::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
