// Errors of traffic steering that callers recognise anywhere in an error's chain.
#pragma once

#include "base/error.h"

namespace corvane::daemon::policy {

// An upstream dialer cannot be used at all (paused, or none configured): go direct instead.
const base::Error& ErrUpstreamUnavailable();        // "upstream unavailable"
// The network extension could not be set up.
const base::Error& ErrDriverNotInstalled();         // "driver is not installed"
const base::Error& ErrDriverWaitingForApproval();   // "driver is waiting for user approval"
const base::Error& ErrDriverDisabled();             // "driver disabled after repeated crashes"

}  // namespace corvane::daemon::policy
