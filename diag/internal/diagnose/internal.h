// Pieces of the package shared between its files and its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::diag::diagnose {

// A TLS handshake that accepts any certificate, so that it can be judged afterwards; the
// certificates as the server sent them.
base::Result<std::vector<std::string>> Handshake(const base::Context& ctx, const std::string& addr,
                                                 const std::string& server_name);

// "15:04:05.000" in local time.
std::string ClockText(std::chrono::system_clock::time_point t);
// "#12 a.test:443" or "#12 tunnel a.test:443".
std::string Connection(const conntrack::Record& r);
std::string Destination(const conntrack::Record& r);

struct Verdict {
  bool ok;
  std::string text;
};
Verdict ProbeVerdict(const std::optional<base::Error>& err, const std::optional<conntrack::Record>& record,
                     bool unavailable);

}  // namespace corvane::diag::diagnose
