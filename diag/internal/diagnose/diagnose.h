// What `corvane-diag probe` does once it knows its URLs and endpoints: checks that nothing
// between this machine and the API and gateway inspects TLS, probes each URL while watching
// what the agent does with the connection, and the one-line texts of connection events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "internal/endpoints/endpoints.h"
#include "diag/internal/watch/watch.h"
#include "internal/conntrack/conntrack.h"
#include "platform/truststore/truststore.h"

namespace corvane::diag::diagnose {

struct Target {
  base::Url url;
  int port = 0;

  std::string Host() const { return url.hostname; }
  std::string String() const { return url.String(); }
  std::string Addr() const;
  bool Tls() const { return url.scheme == "https"; }
};

// Pieces split at blanks, tabs, line ends and commas; "no URL entered" when there is none.
base::Result<std::vector<Target>> ParseTargets(std::string_view text);
// A piece without "://" is taken as https.
base::Result<Target> ParseTarget(std::string_view piece);

struct EndpointResult {
  std::string name;
  std::string url;
  bool ok = false;
  std::string verdict;
};

// Runs the checks that apply ("API", "Vantry", "Vantry signing"), each within `limit`,
// printing one line per check.
std::vector<EndpointResult> CheckEndpoints(const base::Context& ctx, std::ostream& out,
                                           const endpoints::Endpoints& ep, std::chrono::nanoseconds limit);
std::string EndpointsSummary(const std::vector<EndpointResult>& results);

// Whether the daemon's watch socket serves this user.
base::Status ServiceReachable(const base::Context& ctx);

struct Result {
  bool ok = false;
  std::string verdict;
  std::vector<std::string> steps;
  std::optional<conntrack::Record> record;
};

Result Probe(const base::Context& ctx, std::ostream& out, const Target& target, std::chrono::nanoseconds limit,
             bool unavailable);
std::string Summary(const std::vector<Target>& targets, const std::vector<Result>& results);

std::string FormatEvent(const conntrack::Event& ev);
std::string FormatOpen(const conntrack::Event& ev);

// How each certificate check judged a presented chain.
struct Trust {
  std::string subject;
  std::string issuer;
  std::optional<base::Error> system;  // verification against the machine's trust settings
  std::optional<base::Error> pub;     // verification against the public roots

  bool Intercepted() const { return !system && pub; }
  std::string String() const;
};
Trust CheckTrust(std::string_view name, const std::vector<std::string>& certs_der);

// The built-in public roots (made once), or the set a test installed.
std::shared_ptr<const truststore::Roots> PublicRoots();

// Settings and seams.
using OpenWatchFunc =
    std::function<base::Result<std::unique_ptr<watch::Watch>>(const base::Context&, const watch::Filter&)>;
// Every watch this package opens goes through it; watch::Open unless replaced.
void SetOpenWatch(OpenWatchFunc f);
// The host name the gateway signs with its own CA, asked of it in the signing check.
std::string SigningCheckHost();
void SetSigningCheckHost(std::string host);
// How long a probe waits for the agent's record after the connection ended (5 s).
inline constexpr std::chrono::seconds kRecordWait{5};
// The clock of that wait; the system clock unless a test sets one (nullptr restores).
void SetClockForTesting(base::Clock* clock);
void SetPublicRootsForTesting(std::shared_ptr<const truststore::Roots> roots);

}  // namespace corvane::diag::diagnose
