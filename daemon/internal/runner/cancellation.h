// The daemon's one rule for telling a cancellation from a failure.
//
// Only the cancellation of the caller's own context counts: a restart, a shutdown or the end
// of the daemon cancels a session, and whatever its steps return then is that cancellation. A
// deadline or a time-out (a gateway that accepts and never answers, a check that runs out of
// time) is a failure, and so is a "canceled" error that some inner wait returns while the
// caller's context still runs.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace corvane::daemon::runner {

inline bool IsCancellation(const base::Context& own) {
  const auto why = own.Err();
  return why.has_value() && base::Is(*why, base::ErrCanceled());
}

}  // namespace corvane::daemon::runner
