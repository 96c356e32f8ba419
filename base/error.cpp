/*
 * Builds errors as shared, immutable nodes of message, causes and payload, whose identity is the
 * node's address: New and MakeError make a fresh node on each call, and Is walks the cause tree
 * depth first comparing addresses.
 */
#include "base/error.h"

namespace corvane::base {

namespace {
const std::vector<Error>& EmptyCauses() {
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) { return MakeError(std::move(message)); }

Error MakeError(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), std::move(causes), std::any{}}));
}

Error Error::WithPayload(std::string message, std::any payload, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)}));
}

// An Error without a node, such as one moved from, reads as empty text, no causes and no payload;
// the statics let the returned references outlive the call.
const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : EmptyCauses(); }

const std::any& Error::Payload() const {
  static const std::any none;
  return node_ ? node_->payload : none;
}

Error Wrap(const Error& cause, std::string_view message) {
  return MakeError(fmt::format("{}: {}", message, cause.Message()), {cause});
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace corvane::base
