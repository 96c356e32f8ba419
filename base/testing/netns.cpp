/*
 * Test scaffolding that builds throw-away network namespaces by running the ip tool, starts
 * dnsmasq inside one of them, and runs callbacks inside a namespace on a helper thread.
 * ResolverPair::Make names two namespaces after the process id, joins them with JoinWithVeth,
 * starts dnsmasq, then polls with dig until it answers. The destructor undoes this in reverse
 * order: it stops dnsmasq, joins its task, then deletes the namespaces. Every external command
 * goes through RunTool, which allows each one at most a minute.
 */
#include "base/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"

namespace corvane::base::testing {

bool RunTool(const std::vector<std::string>& argv, std::string* out) {
  // The guard calls cancel on every return path, so a hung tool is cut off after a minute and the
  // timeout context never outlives the call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  CancelOnExit guard(cancel);
  auto r = RunProcess(ctx, {argv});
  // When the process ran, *out gets its stdout followed by its stderr, whatever the exit code;
  // when it could not be started, *out gets the error's message instead.
  if (out != nullptr) *out = r ? r->out + r->err : r.error().Message();
  return r && r->Success();
}

bool JoinWithVeth(const VethEnd& a, const VethEnd& b, std::string* failure) {
  // The link must exist before addresses go on its ends. nodad lets the IPv6 addresses be used at
  // once instead of waiting out duplicate address detection.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", a.device, "netns", a.netns, "type", "veth", "peer", "name", b.device, "netns", b.netns},
           {"ip", "-n", a.netns, "addr", "add", a.ipv4, "dev", a.device},
           {"ip", "-n", b.netns, "addr", "add", b.ipv4, "dev", b.device},
           {"ip", "-n", a.netns, "addr", "add", a.ipv6, "dev", a.device, "nodad"},
           {"ip", "-n", b.netns, "addr", "add", b.ipv6, "dev", b.device, "nodad"},
           {"ip", "-n", a.netns, "link", "set", "lo", "up"},
           {"ip", "-n", b.netns, "link", "set", "lo", "up"},
           {"ip", "-n", a.netns, "link", "set", a.device, "up"},
           {"ip", "-n", b.netns, "link", "set", b.device, "up"}}) {
    std::string out;
    if (!RunTool(cmd, &out)) {
      *failure = fmt::format("{}: {}", fmt::join(cmd, " "), out);
      return false;
    }
  }
  return true;
}

std::unique_ptr<ResolverPair> ResolverPair::Make(const Options& o, std::string* failure) {
  failure->clear();
  std::unique_ptr<ResolverPair> p(new ResolverPair());
  // Putting the pid in the names keeps test processes running at the same time from sharing
  // namespaces.
  const std::string pid = std::to_string(::getpid());
  p->client_ = o.tag + "-c" + pid;
  p->server_ = o.tag + "-s" + pid;
  // The result is ignored, because deleting a namespace that does not exist just fails.
  RunTool({"ip", "netns", "del", p->client_});  // left behind by a killed run
  RunTool({"ip", "netns", "del", p->server_});
  if (!RunTool({"ip", "netns", "add", p->client_})) return nullptr;  // no namespaces here: skip
  // made_ is set as soon as the client namespace exists, so after any later failure the destructor
  // still removes both names.
  p->made_ = true;
  if (std::string out; !RunTool({"ip", "netns", "add", p->server_}, &out)) {
    *failure = "ip netns add: " + out;
    return nullptr;
  }
  if (
      !JoinWithVeth({p->client_, "vc", "10.53.0.2/24", "fd53::2/64"}, {p->server_, "vs", "10.53.0.1/24", "fd53::1/64"},
                    failure)) {
    return nullptr;
  }
  const std::string& s = p->server_;
  auto [ctx, cancel] = WithCancel(Context::Background());
  p->stop_dnsmasq_ = cancel;
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   s,
                                   "dnsmasq",
                                   "--keep-in-foreground",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=10.53.0.1",
                                   "--listen-address=fd53::1",
                                   "--pid-file=",
                                   "--user=root"};
  argv.insert(argv.end(), o.dnsmasq.begin(), o.dnsmasq.end());
  // The lambda captures ctx and argv by value because both locals end with Make; the destructor
  // cancels ctx before it joins this task.
  p->dnsmasq_ = Task::Start([ctx, argv] { (void)RunProcess(ctx, {argv}); });
  // dnsmasq answers once it has bound; until then the query is refused at once.
  for (int i = 0; i < 200; ++i) {
    std::string out;
    RunTool(p->InServer({"dig", "+short", "+tries=1", "+timeout=1", "@10.53.0.1", o.probe_name}), &out);
    // dig +short prints each answer on its own line, so a single matching address ends in exactly
    // one newline.
    if (out == o.probe_answer + "\n") return p;
  }
  *failure = "dnsmasq did not answer " + o.probe_name;
  return nullptr;
}

ResolverPair::~ResolverPair() {
  // dnsmasq runs in the foreground, so the task would not end by itself; cancelling first lets the
  // join below return.
  if (stop_dnsmasq_) stop_dnsmasq_();
  if (dnsmasq_.Joinable()) dnsmasq_.Join();
  if (made_) {
    RunTool({"ip", "netns", "del", client_});
    RunTool({"ip", "netns", "del", server_});
  }
}

std::vector<std::string> ResolverPair::InClient(std::vector<std::string> argv) const {
  // Prefixes the exec command: {"dig", "x"} becomes {"ip", "netns", "exec", client_, "dig", "x"}.
  argv.insert(argv.begin(), {"ip", "netns", "exec", client_});
  return argv;
}

std::vector<std::string> ResolverPair::InServer(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", server_});
  return argv;
}

bool ResolverPair::EnterClient(const std::function<void()>& fn) const { return RunInNetworkNamespace(client_, fn); }

bool RunInNetworkNamespace(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  // setns changes only the calling thread, so a fresh thread enters the namespace and the caller's
  // thread keeps its own network. Joining before returning keeps the by-reference captures valid.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // A missing /run/netns entry leaves entered false, and fn never runs.
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace corvane::base::testing
