// Shared pieces of the DNS proxy's tests: a steering state that records what the proxy hands
// it, DNS messages, and small socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "extension/dns/testutil.h"
#include "extension/dnsproxy/steering.h"
#include "platform/origdst/origdst.h"

namespace corvane::extension::dnsproxy::testing {

// Managed names are exact names or "*.suffix" patterns; enough for the proxy's decisions.
class FakeSteering : public ManagedHostPatterns, public DirectAddressCache {
 public:
  struct Recorded {
    std::string name;
    std::vector<std::string> addresses;
    double ttl = 0;
  };

  void SetManaged(std::vector<std::string> patterns) {
    std::lock_guard lock(mu_);
    managed_ = std::move(patterns);
  }
  bool HasManagedHosts() override {
    std::lock_guard lock(mu_);
    return !managed_.empty();
  }
  bool Matches(std::string_view host) override {
    std::lock_guard lock(mu_);
    for (const auto& p : managed_) {
      if (p == host) return true;
      if (p.starts_with("*.") && host.size() > p.size() - 1 && host.ends_with(std::string_view(p).substr(1))) return true;
    }
    return false;
  }
  void Record(std::string_view name, const std::vector<std::string>& addresses, double ttl) override {
    recorded.TrySend(Recorded{std::string(name), addresses, ttl});
  }
  void RemoveAll() override { removed.TrySend(1); }

  base::Chan<Recorded> recorded{64};
  base::Chan<int> removed{8};

 private:
  std::mutex mu_;
  std::vector<std::string> managed_;
};

// Every redirected datagram and connection was addressed to the one resolver.
class FixedLookup : public origdst::Lookup {
 public:
  explicit FixedLookup(origdst::Endpoint to) : to_(to) {}
  base::Result<origdst::Endpoint> Datagram(const origdst::Endpoint&, const origdst::Endpoint&) override { return to_; }
  base::Result<origdst::Endpoint> Stream(int) override { return to_; }

 private:
  origdst::Endpoint to_;
};

using dns::testing::EncodeName;
using dns::testing::Query;
using dns::testing::U16;
using dns::testing::U32;

// An answer to a query made by Query, with one A record per address (4 bytes each).
inline std::string AnswerTo(const std::string& query, const std::vector<std::pair<std::string, uint32_t>>& a) {
  std::string out = query;
  out[2] = static_cast<char>(0x81);
  out[3] = static_cast<char>(0x80);
  out[6] = static_cast<char>(a.size() >> 8);
  out[7] = static_cast<char>(a.size() & 0xFF);
  for (const auto& [addr, ttl] : a) {
    out += std::string("\xC0\x0C", 2) + U16(1) + U16(1) + U32(ttl) + U16(4) + addr;
  }
  return out;
}

inline std::string Framed(std::string_view m) { return U16(static_cast<uint16_t>(m.size())) + std::string(m); }

// Reads until n bytes arrived, the peer ended, or 10 s passed (a safety bound).
inline std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace corvane::extension::dnsproxy::testing
