/*
 * Sorts connection errors into the fixed class names of conntrack.h, formats addresses for
 * display, and carries a tracked connection through request contexts. Classify tests one class
 * after another and stops at the first that matches. The errno tests walk the whole tree of
 * wrapped causes, so a code buried several wrappers deep still counts.
 */
#include <cerrno>
#include <initializer_list>

#include "base/context.h"
#include "base/net.h"
#include "base/syserror.h"
#include "base/tls.h"
#include "internal/conntrack/conntrack.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"

namespace corvane::conntrack {

namespace {

// True when the error or any error it wraps satisfies pred.
template <class Pred>
bool Any(const base::Error& e, const Pred& pred) {
  // Depth-first and pre-order: the error itself is tested before any of its causes.
  if (pred(e)) return true;
  for (const auto& c : e.Causes()) {
    if (Any(c, pred)) return true;
  }
  return false;
}

bool HasErrno(const base::Error& e, std::initializer_list<int> codes) {
  return Any(e, [&](const base::Error& n) {
    // The pointer form of any_cast yields null when the payload holds some other type, so
    // non-system errors simply do not match.
    const auto* p = std::any_cast<base::SysErrno>(&n.Payload());
    if (!p) return false;
    for (int c : codes) {
      if (p->value == c) return true;
    }
    return false;
  });
}

}  // namespace

ErrorClass Classify(const std::optional<base::Error>& err) {
  if (!err) return "";
  const base::Error& e = *err;
  // Order matters. An error that wraps both ECONNRESET and ETIMEDOUT is classed "reset", because
  // the reset test runs before the timeout test.
  if (base::Is(e, base::ErrCanceled())) return ErrorClass(kClassCanceled);
  if (base::Is(e, pellib::tunnel::ErrTunnelDown())) return ErrorClass(kClassTunnelDown);
  if (base::Is(e, pellib::vantry::ErrUnauthorized())) return ErrorClass(kClassUnauthorized);
  if (base::Is(e, pellib::vantry::ErrForbidden())) return ErrorClass(kClassForbidden);
  if (base::IsDnsError(e)) return ErrorClass(kClassDNS);
  if (HasErrno(e, {ECONNREFUSED})) return ErrorClass(kClassRefused);
  if (HasErrno(e, {ECONNRESET, ECONNABORTED})) return ErrorClass(kClassReset);
  if (HasErrno(e, {ENETUNREACH, EHOSTUNREACH, ENETDOWN})) return ErrorClass(kClassUnreachable);
  if (HasErrno(e, {EACCES, EPERM})) return ErrorClass(kClassAccessDenied);
  if (HasErrno(e, {ETIMEDOUT}) || base::Is(e, base::ErrDeadlineExceeded()) || base::Is(e, base::ErrTimeout())) {
    return ErrorClass(kClassTimeout);
  }
  if (base::Is(e, base::ErrTlsVerify()) || base::Is(e, base::ErrTlsHandshake())) return ErrorClass(kClassTLS);
  if (base::Is(e, base::ErrEof()) || base::Is(e, base::ErrUnexpectedEof())) return ErrorClass(kClassClosed);
  return ErrorClass(kClassOther);
}

std::string IpText(const base::IpAddr& ip) {
  if (!ip.v4) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) {
      base::IpAddr v4;
      v4.v4 = true;
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
      return v4.String();
    }
  }
  return ip.String();
}

}  // namespace corvane::conntrack

namespace corvane::conntrack {

namespace {
// The address is the key: private to this file, so no other package can collide with it.
const char kConnKey = 0;
}  // namespace

base::Context NewContext(const base::Context& parent, Conn conn) {
  // The Conn stored in the context shares its state with the caller's, so updates made through
  // either one are seen by both.
  return base::WithValue(parent, &kConnKey, std::make_shared<const Conn>(std::move(conn)));
}

Conn FromContext(const base::Context& ctx) {
  auto v = ctx.Value(&kConnKey);
  if (!v) return Conn();
  // Returns a copy of the stored handle. It refers to the same tracked connection.
  return *std::static_pointer_cast<const Conn>(v);
}

}  // namespace corvane::conntrack
