/*
 * Writes a set of diagnostic text files into opts.folder. They cover gateway reachability (DNS,
 * TLS, routes), interfaces, proxy variables, certificate stores, proxy settings, processes, and
 * firewall and routes, plus an optional copy of the PAC file. CheckFile creates each file through
 * CreateFile, as the target user when running as root, writes a timestamped header and then runs
 * the check's body through Out; an error the body returns is appended at the end. Sections run
 * external commands through Env's local runner or the session runner. RunChecks runs the checks on
 * parallel tasks that share Env and the context, and joins them all before it returns.
 */
#include "internal/diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/duration.h"
#include "base/httpclient.h"
#include "base/net.h"
#include "base/select.h"
#include "base/syserror.h"
#include "base/task.h"
#include "base/timetext.h"
#include "base/tls.h"
#include "base/url.h"
#include "internal/logging/log.h"
#include "platform/fsuser/fsuser.h"
#include "platform/truststore/truststore.h"

namespace corvane::diagnostics {
namespace {

using Steady = std::chrono::steady_clock;

// The tools the checks run. Debian's paths; a tool that is not installed shows as the error
// of its section.
constexpr const char* kIp = "/bin/ip";
constexpr const char* kPs = "/bin/ps";
constexpr const char* kLs = "/usr/bin/ls";
constexpr const char* kCat = "/usr/bin/cat";
constexpr const char* kNmcli = "/usr/bin/nmcli";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kCertutil = "/usr/bin/certutil";

// Guards g_lookup. An empty g_lookup means the system resolver is used.
std::mutex g_lookup_mu;
LookupFunc g_lookup;

// One check file, written as the check goes.
class Out {
 public:
  // Does not own the descriptor; callers close it.
  explicit Out(int fd) : fd_(fd) {}
  // Retries after EINTR and continues after short writes until the whole view is written.
  void W(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the rest of this file only
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  template <class... Args>
  void F(fmt::format_string<Args...> f, Args&&... args) {
    W(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  int fd_;
};

// kLocal runs through env.local. kSession runs through opts.session; when opts.session is empty,
// only the section's title and command are written.
enum class Place { kLocal, kSession };

struct Env {
  const Options& opts;
  std::optional<fsuser::Identity> as;  // whose rights the files are created with
  std::string home;                    // the user's home, for the user's certificate store
  LocalRunner local;
};

// Creates or empties the file without following a link at its path, with the user's rights
// when there is a user to act for, and only when it is a regular file.
base::Result<int> CreateFile(const Env& env, const std::string& path) {
  int fd = -1;
  int err = 0;
  auto open = [&] {
    // O_NONBLOCK keeps an open on a FIFO from waiting for a reader, and it is cleared once the
    // type check passes. O_NOFOLLOW makes the open fail on a symlink. errno is saved inside the
    // lambda, before RunAs's own calls can change it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    err = errno;
  };
  if (env.as) {
    if (auto st = fsuser::RunAs(*env.as, open); !st) return base::Fail(st.error());
  } else {
    open();
  }
  if (fd < 0) return base::Fail(base::SysError("open " + path, err));
  struct stat st {};
  // fstat runs on the opened descriptor, so it checks the file that was actually opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("open {}: not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

using Body = std::function<std::optional<base::Error>(Out&)>;

// A file that cannot be created is only logged. The body's error is both appended to the file and
// logged.
void CheckFile(const Env& env, const std::string& name, const Body& body) {
  const std::string path = env.opts.folder + "/" + name;
  auto fd = CreateFile(env, path);
  if (!fd) {
    logging::Error("Unable to create diagnostic file", {{"path", path}, fd.error()});
    return;
  }
  Out f(*fd);
  f.F("Generated: {}\n{}\n\n", base::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
      std::string(60, '='));
  if (auto err = body(f)) {
    f.F("\nERROR: {}\n", err->Message());
    logging::Warn("Diagnostic check failed", {{"log", name}, *err});
  }
  ::close(*fd);
}

std::string CommandLine(const Command& c) {
  std::string s = c.cmd;
  for (const auto& a : c.args) s += " " + a;
  return s;
}

void Outputs(Out& f, const Command& c) {
  if (!c.out.empty()) f.F("STDOUT:\n{}\n", c.out);
  if (!c.err_out.empty()) f.F("STDERR:\n{}\n", c.err_out);
  if (!c.err.empty()) f.F("ERROR:\n{}\n", c.err);
}

// Writes the section's header and command line, runs the command, then writes whatever output or
// error the Command holds.
void Section(const base::Context& ctx, const Env& env, Out& f, std::string_view title, Command c,
             Place place = Place::kLocal) {
  f.F("===== {} =====\n", title);
  f.F("Command: {}\n\n", CommandLine(c));
  if (place == Place::kLocal) {
    env.local(ctx, c);
  } else {
    if (!env.opts.session) return;
    if (auto st = env.opts.session(ctx, c); !st) {
      f.F("Execution Error: {}\n", st.error().Message());
      logging::Warn("Execution failed", {{"command", c.cmd}, {"args", c.args}, st.error()});
    }
  }
  Outputs(f, c);
  f.W("\n");
}

std::string Elapsed(Steady::time_point t0) { return base::FormatDuration(Steady::now() - t0); }

bool IsIpv4(const std::string& a) {
  in_addr x{};
  return inet_pton(AF_INET, a.c_str(), &x) == 1;
}

// The channel has room for one result and the task uses TrySend, so the detached task never blocks
// after the caller stops waiting. The shared_ptr keeps the channel alive for the task.
base::Result<std::vector<std::string>> SystemLookup(const base::Context& ctx, const std::string& host) {
  // getaddrinfo cannot be interrupted: it runs on a task of its own that the check stops
  // waiting for when the context ends.
  auto ch = std::make_shared<base::Chan<base::Result<std::vector<std::string>>>>(1);
  base::Task::Detached(
      [ch, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) {
          ch->TrySend(base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
          return;
        }
        std::vector<std::string> out;
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
          char buf[INET6_ADDRSTRLEN] = {};
          // Any family other than AF_INET is read as IPv6.
          const void* a = ai->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
          if (inet_ntop(ai->ai_family, a, buf, sizeof buf) == nullptr) continue;
          // Duplicate addresses are kept only once, in the order first seen.
          if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
        }
        ::freeaddrinfo(res);
        ch->TrySend(std::move(out));
      },
      base::kSmallStack, "lookup");
  std::optional<base::Result<std::vector<std::string>>> got;
  // Fails with the context's error, or with ErrCanceled if the context reports none.
  if (base::Select(base::RecvCase(*ch, got), base::DoneCase(ctx)) == 0 && got) return std::move(*got);
  return base::Fail(base::Errorf("lookup {}: {}", host, ctx.Err().value_or(base::ErrCanceled())));
}

// The function is copied under the lock and called outside it, so a slow lookup does not hold the
// mutex.
base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const std::string& host) {
  LookupFunc f;
  {
    std::lock_guard lock(g_lookup_mu);
    f = g_lookup;
  }
  return f ? f(ctx, host) : SystemLookup(ctx, host);
}

// Peer certificates show serial, validity window and SHA-256. Chain entries show only subject,
// issuer, CA and expiry.
void WriteCertificate(Out& f, const std::string& der, const char* indent, bool peer) {
  auto facts = truststore::Describe(der);
  if (!facts) {
    f.F("{}Error: {}\n", indent, facts.error().Message());
    return;
  }
  f.F("{}Subject: {}\n{}Issuer: {}\n", indent, facts->subject, indent, facts->issuer);
  if (peer) f.F("{}Serial: {}\n", indent, facts->serial);
  f.F("{}CA: {}\n", indent, facts->is_ca);
  if (peer) {
    f.F("{}Not Before: {}\n{}Not After: {}\n", indent, base::FormatRFC3339(facts->not_before), indent,
        base::FormatRFC3339(facts->not_after));
    f.F("{}SHA256: {}\n", indent, facts->sha256);
  } else {
    f.F("{}Expires: {}\n", indent, base::FormatRFC3339(facts->not_after));
  }
}

// A DNS failure ends the check with an error. A TLS failure is only written to the file, and a
// route section still follows for each resolved address.
std::optional<base::Error> ConnectionCheck(const base::Context& ctx, const Env& env, Out& f) {
  auto u = base::ParseUrl(env.opts.gateway_url);
  if (!u) return base::Errorf("unable to parse proxy URL: {}", u.error());
  const std::string host = u->hostname;
  if (host.empty()) return base::MakeError("unable to determine hostname from URL: " + env.opts.gateway_url);
  // The port defaults to 443 when the URL has none.
  const std::string addr = base::JoinHostPort(host, u->port.empty() ? std::string("443") : u->port);

  f.W("===== DNS Resolution =====\n");
  auto t0 = Steady::now();
  auto addrs = Lookup(ctx, host);
  if (!addrs) {
    f.F("Status: FAILED\nElapsed: {}\nError: {}\n", Elapsed(t0), addrs.error().Message());
    return base::Errorf("unable to resolve {}: {}", host, addrs.error());
  }
  for (const auto& a : *addrs) f.F("Address: {}\n", a);
  f.F("Elapsed: {}\n\n", Elapsed(t0));

  f.W("===== TLS Connection =====\n");
  t0 = Steady::now();
  // The 5-second limit covers only the TLS dial.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::CancelOnExit end(cancel);
  std::vector<std::string> chain;
  auto tls = [&]() -> base::Result<std::unique_ptr<base::TlsConn>> {
    // The chain is verified below against the machine's trust store, which gives the
    // verified chain to show as well.
    auto cfg = base::TlsConfig::NewClient({.server_name = host, .min_version = base::kTls12, .insecure_skip_verify = true});
    if (!cfg) return base::Fail(cfg.error());
    auto c = base::DialTls(limited, addr, *cfg);
    if (!c) return c;
    auto roots = truststore::System();
    if (!roots) return base::Fail(roots.error());
    // Verify returns the verified chain, which is printed later as the single "Chain 1". The
    // connection is closed if verification fails.
    auto v = truststore::Verify(**roots, host, (*c)->PeerCertificatesDer());
    if (!v) {
      (*c)->Close();
      return base::Fail(base::Errorf("tls: failed to verify certificate: {}", v.error()));
    }
    chain = std::move(*v);
    return c;
  }();
  if (!tls) {
    f.F("Status: FAILED\nElapsed: {}\nError: {}\n", Elapsed(t0), tls.error().Message());
  } else {
    base::TlsConn& c = **tls;
    f.F("Status: SUCCESS\nElapsed: {}\n", Elapsed(t0));
    f.F("Local Address: {}\nRemote Address: {}\n", c.LocalAddr(), c.RemoteAddr());
    f.F("TLS Version: {}\nCipher Suite: {}\n", base::TlsVersionName(c.Version()), base::TlsCipherSuiteName(c.CipherSuite()));
    f.W("\nPeer Certificates:");
    auto peer = c.PeerCertificatesDer();
    for (std::size_t i = 0; i < peer.size(); ++i) {
      f.F("\n  [{}]\n", i);
      WriteCertificate(f, peer[i], "    ", true);
    }
    f.W("\nVerified Chains:");
    f.F("\n  Chain {}:\n", 1);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      f.F("    [{}]\n", i);
      WriteCertificate(f, chain[i], "      ", false);
    }
    f.W("\n");
    c.Close();
  }
  for (const auto& a : *addrs) {
    Command route{kIp, {"route", "get", a}};
    // Any address that does not parse as IPv4 is queried with -6.
    if (!IsIpv4(a)) route.args.insert(route.args.begin(), "-6");
    Section(ctx, env, f, "Route Selection: " + a, route);
  }
  return std::nullopt;
}

// Example: IFF_UP|IFF_RUNNING gives "up|running". Bits not in the table are not shown.
std::string FlagNames(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {{IFF_UP, "up"},
                                                                {IFF_BROADCAST, "broadcast"},
                                                                {IFF_LOOPBACK, "loopback"},
                                                                {IFF_POINTOPOINT, "pointtopoint"},
                                                                {IFF_MULTICAST, "multicast"},
                                                                {IFF_RUNNING, "running"}};
  std::string s;
  for (auto [bit, name] : kNames) {
    if ((flags & bit) != 0) s += (s.empty() ? "" : "|") + std::string(name);
  }
  return s;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Entries are grouped by interface index, and the map prints them in index order. An all-zero
// link-layer address leaves the hardware field empty. Only interfaces that are up are printed. MTU
// is 0 when the socket or the ioctl fails.
std::optional<base::Error> InterfaceCheck(Out& f) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errorf("unable to get network interfaces: {}", base::SysError("getifaddrs", errno));
  struct If {
    std::string name;
    unsigned flags = 0;
    std::string hw;
    std::vector<std::string> addrs;
  };
  std::map<unsigned, If> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    unsigned index = ::if_nametoindex(a->ifa_name);
    If& i = by_index[index];
    i.name = a->ifa_name;
    i.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool nonzero = false;
      std::string hw;
      // Reads at most 8 bytes, the size of sll_addr.
      for (int k = 0; k < ll->sll_halen && k < 8; ++k) {
        nonzero = nonzero || ll->sll_addr[k] != 0;
        hw += fmt::format("{}{:02x}", k ? ":" : "", ll->sll_addr[k]);
      }
      if (nonzero) i.hw = hw;
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* p = a->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (inet_ntop(a->ifa_addr->sa_family, p, buf, sizeof buf) != nullptr) {
        i.addrs.push_back(fmt::format("{}/{}", buf, PrefixLength(a->ifa_netmask)));
      }
    }
  }
  ::freeifaddrs(list);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const auto& [index, i] : by_index) {
    if ((i.flags & IFF_UP) == 0) continue;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i.name.c_str());
    int mtu = sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
    f.F("Interface: {}\n  Index: {}\n  MTU: {}\n", i.name, index, mtu);
    f.F("  Hardware Address: {}\n  Flags: {}\n", i.hw, FlagNames(i.flags));
    f.W("  Addresses:\n");
    for (const auto& a : i.addrs) f.F("    - {}\n", a);
    f.W("\n");
  }
  if (sock >= 0) ::close(sock);
  return std::nullopt;
}

// Reads this process's own environment and masks any password in each value.
std::optional<base::Error> ProxyEnvCheck(Out& f) {
  f.W("===== SERVICE ENVIRONMENT PROXY VARIABLES =====\n");
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    if (const char* v = std::getenv(name)) f.F("{}={}\n", name, MaskPassword(v));
  }
  f.W("\n");
  return std::nullopt;
}

// The user's NSS store lies under env.home and is listed through the session runner.
std::optional<base::Error> CertificatesCheck(const base::Context& ctx, const Env& env, Out& f) {
  const std::string nssdb = "sql:" + env.home + "/.pki/nssdb";
  Section(ctx, env, f, "System Root Certificates", {kLs, {"-l", "/usr/share/ca-certificates/mozilla"}});
  Section(ctx, env, f, "Locally Added Certificates", {kLs, {"-lR", "/usr/local/share/ca-certificates"}});
  Section(ctx, env, f, "System Trust Settings", {kCat, {"/etc/ca-certificates.conf"}});
  Section(ctx, env, f, "Trusted Certificate Links", {kLs, {"-l", "/etc/ssl/certs"}});
  Section(ctx, env, f, "Current User Certificates", {kCertutil, {"-L", "-d", nssdb}}, Place::kSession);
  Section(ctx, env, f, "Current User Trust Settings", {kCertutil, {"-L", "-h", "all", "-d", nssdb}}, Place::kSession);
  return std::nullopt;
}

// NetworkManager's terse output escapes ":" and "\" in values.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The loop condition i <= size also handles a last line with no newline. Empty lines and the "An
// asterisk" legend are skipped, and a leading '*' marker is stripped.
std::vector<std::string> ServiceNames(const std::string& listing) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i <= listing.size()) {
    std::size_t nl = listing.find('\n', i);
    if (nl == std::string::npos) nl = listing.size();
    std::string line = Trim(std::string_view(listing).substr(i, nl - i));
    i = nl + 1;
    if (line.empty() || line.rfind("An asterisk", 0) == 0) continue;
    if (line[0] == '*') line = Trim(std::string_view(line).substr(1));
    line = Unescape(line);
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

std::optional<base::Error> ProxyCheck(const base::Context& ctx, const Env& env, Out& f) {
  Section(ctx, env, f, "Effective Proxy Configuration", {kCat, {"/etc/environment"}});
  Command list{kNmcli, {"-t", "-f", "NAME", "connection", "show"}};
  env.local(ctx, list);
  f.W("===== Network Services =====\n");
  if (!list.out.empty()) f.F("{}\n", list.out);
  if (!list.err_out.empty()) f.F("STDERR:\n{}\n", list.err_out);
  if (!list.err.empty()) f.F("ERROR:\n{}\n", list.err);
  f.W("\n");
  // When listing fails, no per-service sections are written. The error is already in the file, so
  // the check itself reports none.
  if (!list.err.empty()) return std::nullopt;
  for (const auto& name : ServiceNames(list.out)) {
    f.F("{}\nNetwork Service: {}\n{}\n\n", std::string(40, '#'), name, std::string(40, '#'));
    // "id" makes the name a name even when it looks like an option or another selector.
    Section(ctx, env, f, "Automatic Proxy Configuration",
            {kNmcli, {"-g", "proxy.method,proxy.pac-url", "connection", "show", "id", name}});
    Section(ctx, env, f, "Proxy Settings", {kNmcli, {"-f", "proxy", "connection", "show", "id", name}});
  }
  return std::nullopt;
}

std::optional<base::Error> ProcessesCheck(const base::Context& ctx, const Env& env, Out& f) {
  Section(ctx, env, f, "Running Processes", {kPs, {"-axo", "pid=PID,comm=EXECUTABLE,args=COMMAND_LINE"}});
  return std::nullopt;
}

std::optional<base::Error> NetworkSecurityCheck(const base::Context& ctx, const Env& env, Out& f) {
  Section(ctx, env, f, "Firewall Rules", {kNft, {"list", "ruleset"}});
  Section(ctx, env, f, "VPN Connections", {kNmcli, {"-f", "NAME,TYPE,DEVICE,STATE", "connection", "show", "--active"}});
  Section(ctx, env, f, "IPv4 Routes", {kIp, {"-4", "route", "show", "table", "all"}});
  Section(ctx, env, f, "IPv6 Routes", {kIp, {"-6", "route", "show", "table", "all"}});
  return std::nullopt;
}

// Fetches the PAC text as the daemon serves it and keeps it beside the checks.
base::Status SavePAC(const base::Context& ctx, const Env& env, const std::string& url, const std::string& path) {
  // A daemon that does not answer must not hold the log bundle up.
  base::HttpClient client(base::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  // The client's 30-second timeout bounds this request.
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(base::Errorf("unable to get PAC from url '{}': {}", url, resp.error()));
  auto fd = CreateFile(env, path);
  if (!fd) return base::Fail(base::Errorf("unable to create file '{}': {}", path, fd.error()));
  Out f(*fd);
  f.W(resp->body);
  // The close result is checked, so a failure reported at close becomes the returned error.
  if (::close(*fd) != 0) {
    return base::Fail(base::Errorf("unable to copy PAC contents to file '{}': {}", path, base::SysError("close", errno)));
  }
  return base::Ok();
}

}  // namespace

// An empty function restores the system resolver.
void SetLookupForTesting(LookupFunc f) {
  std::lock_guard lock(g_lookup_mu);
  g_lookup = std::move(f);
}

// As root, opts.user is required; files are created as that user unless it is uid 0. Not as root,
// the process acts as itself, and a failed lookup only leaves home empty. The PAC copy is saved
// before any check starts.
void RunChecks(const base::Context& ctx, const Options& opts) {
  if (opts.folder.empty()) {
    logging::Warn("Unable to write diagnostic files", {base::MakeError("no log location to write them to")});
    return;
  }
  Env env{opts, std::nullopt, "", opts.local ? opts.local : LocalRunner(RunLocal)};
  const uid_t me = ::geteuid();
  if (me == 0 && !opts.user) {
    logging::Warn("Unable to write diagnostic files", {base::MakeError("no user for the log location")});
    return;
  }
  auto who = fsuser::Lookup(opts.user && me == 0 ? *opts.user : me);
  if (me == 0) {
    if (!who) {
      logging::Warn("Unable to write diagnostic files", {who.error()});
      return;
    }
    if (who->uid != 0) env.as = *who;
  }
  env.home = who ? who->home : "";

  if (!opts.pac_url.empty()) {
    if (auto st = SavePAC(ctx, env, opts.pac_url, opts.folder + "/proxy.pac"); !st) {
      logging::Warn("Unable to save PAC", {st.error()});
    }
  }

  std::vector<base::Task> tasks;
  // The tasks capture env and ctx by reference. Both outlive the tasks because every task is
  // joined before RunChecks returns.
  auto start = [&](std::function<void()> fn) { tasks.push_back(base::Task::Start(std::move(fn), 0, "diag-check")); };
  start([&] { CheckFile(env, "connection.log", [&](Out& f) { return ConnectionCheck(ctx, env, f); }); });
  start([&] { CheckFile(env, "interfaces.log", [&](Out& f) { return InterfaceCheck(f); }); });
  start([&] { CheckFile(env, "proxy_env.log", [&](Out& f) { return ProxyEnvCheck(f); }); });
  // The four command-heavy checks run in a nested group of their own, which this outer task joins.
  start([&] {
    std::vector<base::Task> group;
    auto add = [&](std::string name, std::function<std::optional<base::Error>(Out&)> body) {
      // name and body are captured by value because add's parameters end when add returns.
      group.push_back(base::Task::Start([&env, name, body] { CheckFile(env, name, body); }, 0, "diag-check"));
    };
    add("certificates.log", [&](Out& f) { return CertificatesCheck(ctx, env, f); });
    add("proxy.log", [&](Out& f) { return ProxyCheck(ctx, env, f); });
    add("processes.log", [&](Out& f) { return ProcessesCheck(ctx, env, f); });
    add("network_security.log", [&](Out& f) { return NetworkSecurityCheck(ctx, env, f); });
    for (auto& t : group) t.Join();
  });
  for (auto& t : tasks) t.Join();
}

}  // namespace corvane::diagnostics
