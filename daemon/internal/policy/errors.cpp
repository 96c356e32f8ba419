/*
 * Each function builds its error once, as a function-local static, and returns that same instance
 * on every call, so callers can recognise it within an error's chain.
 */
#include "daemon/internal/policy/errors.h"

namespace corvane::daemon::policy {

const base::Error& ErrUpstreamUnavailable() {
  static const base::Error e = base::Error::New("upstream unavailable");
  return e;
}
const base::Error& ErrDriverNotInstalled() {
  static const base::Error e = base::Error::New("driver is not installed");
  return e;
}
const base::Error& ErrDriverWaitingForApproval() {
  static const base::Error e = base::Error::New("driver is waiting for user approval");
  return e;
}
const base::Error& ErrDriverDisabled() {
  static const base::Error e = base::Error::New("driver disabled after repeated crashes");
  return e;
}

}  // namespace corvane::daemon::policy
