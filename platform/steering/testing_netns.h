// Test helper: network namespaces a test makes for itself, so that kernel rules and traffic
// never touch the machine's own. Needs root; tests skip where namespaces cannot be made.
//
//   client namespace  veth 192.0.2.1/24, 2001:db8::1/64
//   peer namespace    veth 192.0.2.2/24, 2001:db8::2/64
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing/netns.h"

namespace corvane::steering::testing {

// Runs a command to its end (at most `limit`); its output, or nullopt when it failed.
inline std::optional<std::string> Run(const std::vector<std::string>& argv,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::CancelOnExit guard(cancel);
  auto r = base::RunProcess(ctx, {argv});
  if (!r || !r->Success()) return std::nullopt;
  return r->out;
}

class NetNs {
 public:
  // Null when the namespace cannot be made (not root, no iproute2 ...).
  static std::unique_ptr<NetNs> Make(const std::string& name) {
    Run({"ip", "netns", "del", name});  // left behind by a killed run
    if (!Run({"ip", "netns", "add", name})) return nullptr;
    auto ns = std::unique_ptr<NetNs>(new NetNs(name));
    if (!Run({"ip", "-n", name, "link", "set", "lo", "up"})) return nullptr;
    return ns;
  }
  ~NetNs() { Run({"ip", "netns", "del", name_}); }

  const std::string& Name() const { return name_; }

  // argv run inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Runs fn on a thread inside the namespace and waits for it. Sockets it makes, and tasks
  // it starts, stay in the namespace.
  bool Enter(const std::function<void()>& fn) const { return base::testing::RunInNetworkNamespace(name_, fn); }

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Two namespaces joined by a veth pair.
struct Topology {
  std::unique_ptr<NetNs> client, peer;

  static std::unique_ptr<Topology> Make(const std::string& tag) {
    auto t = std::make_unique<Topology>();
    t->client = NetNs::Make("cv" + tag + "c");
    if (!t->client) return nullptr;
    t->peer = NetNs::Make("cv" + tag + "p");
    if (!t->peer) return nullptr;
    const std::string c = t->client->Name(), p = t->peer->Name();
    std::string failure;
    if (!base::testing::JoinWithVeth({c, "vc", "192.0.2.1/24", "2001:db8::1/64"}, {p, "vp", "192.0.2.2/24", "2001:db8::2/64"},
                                     &failure)) {
      return nullptr;
    }
    return t;
  }
};

// A tag that keeps the namespaces of concurrent test processes apart.
inline std::string UniqueTag() { return std::to_string(::getpid() % 100000); }

}  // namespace corvane::steering::testing
