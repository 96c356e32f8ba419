// Test helpers for network namespaces a test makes for itself, so that traffic and kernel rules
// never touch the machine's own. ResolverPair: two namespaces joined by a veth pair, with dnsmasq
// answering in one of them.
//
//   client namespace  vc  10.53.0.2/24  fd53::2/64
//   server namespace  vs  10.53.0.1/24  fd53::1/64   dnsmasq on both addresses
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace corvane::base::testing {

class ResolverPair {
 public:
  struct Options {
    std::string tag;                   // namespace names are <tag>-c<pid> and <tag>-s<pid>
    std::vector<std::string> dnsmasq;  // arguments beyond the listening ones
    std::string probe_name;            // asked until dnsmasq answers it ...
    std::string probe_answer;          // ... with this address
  };

  // Null when it cannot be made. *failure stays empty when this machine cannot make network
  // namespaces at all (the caller skips); otherwise it says what went wrong.
  static std::unique_ptr<ResolverPair> Make(const Options& o, std::string* failure);
  ~ResolverPair();
  ResolverPair(const ResolverPair&) = delete;
  ResolverPair& operator=(const ResolverPair&) = delete;

  const std::string& Client() const { return client_; }
  const std::string& Server() const { return server_; }
  // argv run inside a namespace, to hand to RunProcess.
  std::vector<std::string> InClient(std::vector<std::string> argv) const;
  std::vector<std::string> InServer(std::vector<std::string> argv) const;
  // Runs fn on a thread inside the client namespace and waits for it; sockets it makes and
  // threads it starts stay there. False when the namespace could not be entered.
  bool EnterClient(const std::function<void()>& fn) const;

 private:
  ResolverPair() = default;
  std::string client_, server_;
  bool made_ = false;
  CancelFunc stop_dnsmasq_;
  Task dnsmasq_;
};

// One end of a veth pair: its namespace, device name and addresses with prefix length.
struct VethEnd {
  std::string netns, device, ipv4, ipv6;
};
// Joins two existing namespaces with a veth pair and brings both ends (and loopback) up.
// False on the first step that fails, with what it printed in *failure.
bool JoinWithVeth(const VethEnd& a, const VethEnd& b, std::string* failure);

// Runs fn on a thread inside the named network namespace (/run/netns/<name>) and waits for it;
// sockets it makes and threads it starts stay there. False when the namespace could not be entered.
bool RunInNetworkNamespace(const std::string& name, const std::function<void()>& fn);

// Runs argv to its end (at most a minute); true when it exited 0. Output goes to *out if given.
bool RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace corvane::base::testing
