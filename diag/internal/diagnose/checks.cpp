/*
 * Judges which TLS certificates the API and gateway endpoints present, telling apart three cases:
 * a chain trusted publicly, one trusted only by this machine's own settings (the sign of TLS
 * inspection), and one trusted by neither. Handshake fetches the peer chain without verifying it.
 * CheckTrust then verifies that chain twice, against the system store and against PublicRoots,
 * which is either a root set built once from the embedded bundle or a set a test installed.
 * CheckEndpoints runs one check per configured URL, each under its own timeout, and prints a line
 * for each; EndpointsSummary counts the failures. The public-root override and the signing host
 * are shared state behind one mutex.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/net.h"
#include "base/timetext.h"
#include "base/tls.h"
#include "diag/internal/diagnose/diagnose.h"
#include "diag/internal/diagnose/internal.h"
#include "diag/internal/diagnose/publicroots.h"
#include "internal/conntrack/text.h"

namespace corvane::diag::diagnose {
namespace {

// Guards g_signing_host and g_public_override only; the built-in roots are a function-local
// static, so they are set up once without this lock.
std::mutex g_mu;
// Starts from a build-time setting; tests replace it through SetSigningCheckHost, so reads and
// writes both go through g_mu.
std::string g_signing_host = CORVANE_SIGNING_CHECK_HOST;
std::shared_ptr<const truststore::Roots> g_public_override;

// Built on the first call and kept for the life of the process; every later call returns the same
// shared set.
std::shared_ptr<const truststore::Roots> BuiltInRoots() {
  static const std::shared_ptr<const truststore::Roots> roots = [] {
    std::vector<truststore::Root> list;
    for (std::size_t i = 0; i < kEmbeddedRootCount; ++i) {
      const EmbeddedRoot& e = kEmbeddedRoots[i];
      std::optional<truststore::TimePoint> after;
      // An entry whose distrust_after is empty carries no cutoff, so `after` stays unset for its
      // certificates.
      if (e.distrust_after[0] != '\0') {
        auto t = base::ParseRFC3339(e.distrust_after);
        if (!t) {
          // The bundle is part of the build: a bad date is a build fault, not an input.
          std::fprintf(stderr, "failed to parse distrustAfter %s: %s\n", conntrack::Quote(e.distrust_after).c_str(),
                       t.error().Message().c_str());
          std::abort();
        }
        after = t->ToTimePoint();
      }
      // One bundle entry may hold several PEM blocks; each certificate becomes its own root with
      // the entry's cutoff.
      for (auto& der : truststore::CertificatesFromPEM(e.pem)) list.push_back({std::move(der), after});
    }
    return truststore::Roots::FromRoots(list);
  }();
  return roots;
}

// Subject and issuer as the verdicts name them.
std::pair<std::string, std::string> Names(const std::string& der) {
  // A certificate Describe cannot parse yields two empty names rather than an error, so the
  // verdict text still prints.
  auto f = truststore::Describe(der);
  if (!f) return {};
  // Falls back to the first DNS name when the subject has no common name, and to the issuer's
  // organisation when the issuer has none.
  std::string subject = f->subject_cn.empty() && !f->dns_names.empty() ? f->dns_names[0] : f->subject_cn;
  std::string issuer = f->issuer_cn.empty() ? f->issuer_org : f->issuer_cn;
  return {subject, issuer};
}

struct Check {
  bool ok;
  std::string verdict;
};

// The verdict turns on the two verifications. If the public roots accept, the check passes. If
// both sets reject, the chain is plainly untrusted. If only the system accepts, it is reported as
// intercepted.
Check CheckPublic(const base::Context& ctx, const std::string& addr, const std::string& name) {
  auto certs = Handshake(ctx, addr, name);
  if (!certs) return {false, "unreachable: " + certs.error().Message()};
  Trust t = CheckTrust(name, *certs);
  if (!t.pub) return {true, t.String()};
  if (t.system) return {false, t.String()};
  return {false, "INTERCEPTED, " + t.String() + ": something between this machine and the endpoint is inspecting TLS"};
}

// Verifies against the CA text passed in `cas` rather than the public roots. It also asks for
// SigningCheckHost as the server name instead of the URL's host, so the address is reused under
// another name.
Check CheckSigning(const base::Context& ctx, const std::string& addr, const std::string& cas) {
  auto roots = truststore::Roots::FromPEM(cas);
  // Text with no PEM certificate fails before any connection is made.
  if (roots->Size() == 0) return {false, "no certificate in the shared Vantry CAs"};
  const std::string host = SigningCheckHost();
  auto certs = Handshake(ctx, addr, host);
  if (!certs) return {false, "unreachable: " + certs.error().Message()};
  // Handshake never returns an empty chain, so index 0 always exists here.
  auto [subject, issuer] = Names((*certs)[0]);
  std::string desc = fmt::format("certificate for {} issued by {}", conntrack::Quote(subject), conntrack::Quote(issuer));
  if (!truststore::Verify(*roots, host, *certs)) {
    return {false, "INTERCEPTED, " + desc +
                       ", not the Vantry CA: something between this machine and Vantry is inspecting TLS, or the "
                       "shared CAs are out of date"};
  }
  return {true, desc + ", the Vantry CA"};
}

}  // namespace

// The lock is dropped before BuiltInRoots runs, so building the bundle on first use never holds
// g_mu.
std::shared_ptr<const truststore::Roots> PublicRoots() {
  {
    std::lock_guard lock(g_mu);
    if (g_public_override) return g_public_override;
  }
  return BuiltInRoots();
}

void SetPublicRootsForTesting(std::shared_ptr<const truststore::Roots> roots) {
  std::lock_guard lock(g_mu);
  g_public_override = std::move(roots);
}

std::string SigningCheckHost() {
  std::lock_guard lock(g_mu);
  return g_signing_host;
}

void SetSigningCheckHost(std::string host) {
  std::lock_guard lock(g_mu);
  g_signing_host = std::move(host);
}

// Dials, applies the context's deadline to the socket, and completes a handshake with verification
// off. It returns the peer's DER chain; callers treat index 0 as the leaf.
base::Result<std::vector<std::string>> Handshake(const base::Context& ctx, const std::string& addr,
                                                 const std::string& server_name) {
  auto conn = base::DialTcp(ctx, addr);
  if (!conn) return base::Fail(conn.error());
  (*conn)->SetDeadline(ctx.Deadline());
  // The certificates are judged afterwards, against two root sets.
  auto cfg = base::TlsConfig::NewClient({.server_name = server_name, .insecure_skip_verify = true});
  if (!cfg) return base::Fail(cfg.error());
  auto tls = base::TlsClient(ctx, std::move(*conn), *cfg, server_name);
  if (!tls) return base::Fail(base::Errorf("TLS handshake failed: {}", tls.error()));
  auto certs = (*tls)->PeerCertificatesDer();
  (*tls)->Close();
  if (certs.empty()) return base::Fail("TLS handshake failed: the server sent no certificate");
  return certs;
}

// A system store that cannot be loaded and a failed verification both land in t.system. An empty
// chain leaves subject and issuer empty and lets Verify report the failure.
Trust CheckTrust(std::string_view name, const std::vector<std::string>& certs_der) {
  Trust t;
  if (!certs_der.empty()) std::tie(t.subject, t.issuer) = Names(certs_der[0]);
  auto system = truststore::System();
  if (!system) {
    t.system = system.error();
  } else if (auto v = truststore::Verify(**system, name, certs_der); !v) {
    t.system = v.error();
  }
  if (auto v = truststore::Verify(*PublicRoots(), name, certs_der); !v) t.pub = v.error();
  return t;
}

// Order matters: a publicly trusted chain reads as trusted even when the system store rejects it.
// Only after that does a system error win over the "this machine only" text.
std::string Trust::String() const {
  std::string s =
      fmt::format("certificate for {} issued by {}, ", conntrack::Quote(subject), conntrack::Quote(issuer));
  if (!pub) return s + "trusted, public CA";
  if (system) return s + "not trusted: " + system->Message();
  return s + "trusted by this machine only, not a public CA";
}

std::vector<EndpointResult> CheckEndpoints(const base::Context& ctx, std::ostream& out,
                                           const endpoints::Endpoints& ep, std::chrono::nanoseconds limit) {
  std::vector<EndpointResult> results;
  auto run = [&](std::string name, const std::string& url, const std::function<Check(const base::Context&,
                                                                                      const std::string& addr,
                                                                                      const std::string& host)>& check) {
    Check c{false, ""};
    auto u = base::ParseUrl(url);
    if (!u || u->hostname.empty()) {
      c = {false, fmt::format("invalid URL {}", conntrack::Quote(url))};
    } else {
      std::string addr = base::JoinHostPort(u->hostname, u->port.empty() ? std::string("443") : u->port);
      // Each check gets its own timeout derived from ctx, cancelled when the lambda returns, so a
      // slow endpoint cannot use up a later check's limit.
      auto [limited, cancel] = base::WithTimeout(ctx, limit);
      base::CancelOnExit guard(cancel);
      c = check(limited, addr, u->hostname);
    }
    // Flushed per line, so progress shows while later checks still run.
    out << fmt::format("  {} {}: {}\n", name, url, c.verdict) << std::flush;
    results.push_back({std::move(name), url, c.ok, c.verdict});
  };
  if (!ep.api.empty()) run("API", ep.api, CheckPublic);
  if (!ep.vantry.empty()) run("Vantry", ep.vantry, CheckPublic);
  // The signing check needs both the gateway URL and its CA text. It ignores the host argument and
  // uses the signing host instead.
  if (!ep.vantry.empty() && !ep.cas.empty()) {
    run("Vantry signing", ep.vantry,
        [&](const base::Context& c, const std::string& addr, const std::string&) { return CheckSigning(c, addr, ep.cas); });
  }
  return results;
}

// With no results, the first branch gives "0 of 0 endpoint checks passed.".
std::string EndpointsSummary(const std::vector<EndpointResult>& results) {
  std::size_t failed = 0;
  for (const auto& r : results) failed += r.ok ? 0 : 1;
  if (failed == 0) return fmt::format("{} of {} endpoint checks passed.", results.size(), results.size());
  return fmt::format("{} of {} endpoint checks failed.", failed, results.size());
}

}  // namespace corvane::diag::diagnose
