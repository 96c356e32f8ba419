// The extension as the menu-bar client drives it: libcorvanene, loaded with dlopen, talks to
// corvane.proxy's broker in the client namespace. The configuration it passes turns on the
// transparent proxy and the DNS proxy; dig and curl in the client namespace reach dnsmasq and
// an HTTP server in the peer namespace through them. A stop, and the extension's end, take
// the rules away; the end is counted as a disconnect.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "tests/e2e/extension/testbed.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

// The library's seven functions, looked up by name as its hosts do.
struct Library {
  int32_t (*activate)();
  int32_t (*deactivate)();
  int32_t (*configure)(const char*);
  int32_t (*stop)();
  int32_t (*status)();
  const char* (*last_error)();
  int64_t (*disconnects)();

  static std::optional<Library> Open(const std::string& path, std::string& why) {
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
      why = ::dlerror();
      return std::nullopt;
    }
    Library l{};
    bool all = true;
    auto sym = [&](const char* name) {
      void* p = ::dlsym(lib, name);
      all = all && p != nullptr;
      return p;
    };
    l.activate = reinterpret_cast<int32_t (*)()>(sym("CorvaneNEActivate"));
    l.deactivate = reinterpret_cast<int32_t (*)()>(sym("CorvaneNEDeactivate"));
    l.configure = reinterpret_cast<int32_t (*)(const char*)>(sym("CorvaneNEConfigure"));
    l.stop = reinterpret_cast<int32_t (*)()>(sym("CorvaneNEStop"));
    l.status = reinterpret_cast<int32_t (*)()>(sym("CorvaneNEStatus"));
    l.last_error = reinterpret_cast<const char* (*)()>(sym("CorvaneNELastError"));
    l.disconnects = reinterpret_cast<int64_t (*)()>(sym("CorvaneNEProxyDisconnects"));
    if (!all) why = "a function is missing";
    return all ? std::optional<Library>(l) : std::nullopt;
  }
  std::string LastError() const {
    const char* e = last_error();
    return e != nullptr ? e : "<none>";
  }
};

class ExtensionControlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/dig"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::string why;
    bed_ = Testbed::Make("e3", why);
    if (!bed_) GTEST_SKIP() << "the end-to-end extension test " << why;

    ASSERT_TRUE(bed_->StartWebServer()) << bed_->WebServerOutput();
    // The resolver holds an HTTPS record for the managed name and an address for the canary
    // name, so an answer without them can only be the DNS proxy's own.
    dnsmasq_ = base::testing::ChildProcess::Start(bed_->Peer().Exec(
        {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
         "--bind-interfaces", "--listen-address=192.0.2.2", "--listen-address=2001:db8::2", "--pid-file=", "--user=root", "--local=/example.test/",
         "--host-record=chat.example.test,192.0.2.2,600", "--host-record=plain.example.test,192.0.2.2,600",
         // A name whose IPv6 address leads nowhere, while its IPv4 one works.
         "--host-record=dual.example.test,192.0.2.2,2001:db8::99,600",
         "--dns-rr=chat.example.test,65,000100",
         "--address=/use-application-dns.net/10.7.7.7"}));
    ASSERT_NE(dnsmasq_->WaitForLine("started, version"), "") << dnsmasq_->Output();
    ASSERT_TRUE(bed_->StartShim());
    ASSERT_TRUE(bed_->StartExtension()) << bed_->ExtensionOutput();

    // What the library reads from its environment: the broker's folder, its log's folder and,
    // on the search path, a service manager that keeps the unit's state in a file.
    const fs::path bin = bed_->Dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(std::getenv("CORVANE_SOURCE_DIR")) / "extension-control/testdata/systemctl", bin / "systemctl");
    path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    ::setenv("CORVANE_SOCKET_DIR", bed_->Dir().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (bed_->Dir() / "data").c_str(), 1);
    ::setenv("CORVANE_FAKE_UNIT_STATE", (bed_->Dir() / "unit-state").c_str(), 1);
    auto lib = Library::Open(std::string(std::getenv("CORVANE_BINARY_DIR")) + "/extension-control/libcorvanene.so", why);
    ASSERT_TRUE(lib.has_value()) << why;
    lib_ = *lib;
  }

  void TearDown() override {
    if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
    dnsmasq_.reset();
    bed_.reset();
  }

  std::string InClient(const std::vector<std::string>& argv) {
    return steering::testing::Run(bed_->Client().Exec(argv)).value_or("failed");
  }
  std::string Curl() { return InClient({"curl", "-sS", "--max-time", "20", "http://192.0.2.2:8080/page.html"}); }
  std::string Dig(const std::string& name) {
    return InClient({"dig", "+short", "+tries=1", "+timeout=5", "@192.0.2.2", name});
  }

  // What an application's connect to port 8081, where nothing listens, says.
  std::string ConnectClosedPort(const std::string& host) {
    return InClient({"/usr/bin/python3", "-c",
                     "import socket,sys\ntry:\n  socket.create_connection((sys.argv[1],8081),10)\n  "
                     "print('connected')\nexcept ConnectionRefusedError:\n  print('refused')\n"
                     "except OSError as e:\n  print(e)\n",
                     host});
  }
  // curl to port 8081, where nothing listens: its exit code (7: could not connect, 56: the
  // connection failed after it was made) and the seconds it took.
  std::string ClosedPortCurl() {
    return InClient({"/bin/sh", "-c",
                     "curl -s --max-time 20 -o /dev/null -w '%{exitcode} %{time_total}' http://192.0.2.2:8081/; true"});
  }
  // curl to the dual-stack name, IPv6 first (as its resolver would order them): the status,
  // the seconds it took and curl's exit code.
  std::string DualStackCurl() {
    return InClient({"/bin/sh", "-c",
                     "curl -s --max-time 20 -o /dev/null -w '%{http_code} %{time_total} (exit %{exitcode})' "
                     "--resolve 'dual.example.test:8080:[2001:db8::99],192.0.2.2' "
                     "http://dual.example.test:8080/page.html; true"});
  }

  // Steering flows to ports 8080 and 8081 and DNS, chat.example.test managed.
  std::string Config() const {
    return fmt::format(
        R"({{"version":2,"shimPort":{},"ports":[8080,8081],"dnsProxy":true,"managedHosts":["chat.example.test"]}})",
        bed_->ShimPort());
  }
  static bool Steered(const std::string& rules) {
    return rules.find("udp dport 53 redirect to :15053") != std::string::npos &&
           rules.find("tcp dport 53 redirect to :15053") != std::string::npos &&
           rules.find("@tcp_ports redirect to :15001") != std::string::npos;
  }
  static bool Gone(const std::string& rules) { return rules.find("table inet corvane") == std::string::npos; }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<base::testing::ChildProcess> dnsmasq_;
  std::string path_;
  Library lib_{};
};

TEST_F(ExtensionControlEndToEnd, SteersFlowsAndDNSUntilStoppedOrDropped) {
  EXPECT_EQ(lib_.status(), 1) << lib_.LastError();
  ASSERT_EQ(lib_.activate(), 1) << lib_.LastError();
  EXPECT_EQ(lib_.status(), 3) << lib_.LastError();

  // A document of another version fails before anything changes.
  EXPECT_EQ(lib_.configure(R"({"version":3,"shimPort":1,"ports":[8080]})"), 0);
  EXPECT_EQ(lib_.LastError(), "configure: unsupported extension config version 3, expected 2");
  EXPECT_FALSE(bed_->Steered());

  const std::string config = Config();
  ASSERT_EQ(lib_.configure(config.c_str()), 1) << lib_.LastError();
  EXPECT_EQ(lib_.last_error(), nullptr);
  EXPECT_EQ(lib_.status(), 4) << lib_.LastError();
  // The DNS proxy is switched on behind the call's return.
  ASSERT_TRUE(bed_->AwaitRules(Steered)) << bed_->ExtensionOutput();

  // Nothing is known of the server's address yet: the flow reaches the shim behind a preamble
  // naming curl and where it was going.
  auto curl = base::testing::ChildProcess::Start(bed_->Client().Exec(
      {"curl", "-sS", "--max-time", "20", "-w", "\nstatus=%{http_code}\n", "http://192.0.2.2:8080/page.html"}));
  EXPECT_NE(curl->WaitForLine("status=200"), "") << curl->Output();
  auto saw = bed_->ShimSaw();
  ASSERT_TRUE(saw.has_value());
  EXPECT_EQ(saw->Path, "/usr/bin/curl");
  EXPECT_EQ(saw->PID, curl->Pid());
  EXPECT_EQ(saw->DstIP, "192.0.2.2");
  EXPECT_EQ(saw->DstPort, 8080);

  // The canary name is answered NXDOMAIN by the DNS proxy, where the resolver holds an address.
  std::string canary = InClient({"dig", "+tries=1", "+timeout=5", "@192.0.2.2", "use-application-dns.net"});
  EXPECT_NE(canary.find("status: NXDOMAIN"), std::string::npos) << canary;
  EXPECT_EQ(canary.find("10.7.7.7"), std::string::npos) << canary;
  // The managed name's HTTPS record: NOERROR and no answer, from the DNS proxy; asked
  // directly, the resolver holds one.
  std::string https = InClient({"dig", "+tries=1", "+timeout=5", "@192.0.2.2", "-t", "TYPE65", "chat.example.test"});
  EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("ANSWER: 0,"), std::string::npos) << https;
  std::string direct = steering::testing::Run(bed_->Peer().Exec(
                           {"dig", "+tries=1", "+timeout=5", "@192.0.2.2", "-t", "TYPE65", "chat.example.test"}))
                           .value_or("failed");
  EXPECT_NE(direct.find("ANSWER: 1,"), std::string::npos) << direct;

  // An application's connect to a closed steered port: the kernel answers it for the
  // extension, which can only reset it afterwards.
  EXPECT_EQ(ConnectClosedPort("192.0.2.2"), "connected\n");
  const std::string closed_taken = ClosedPortCurl();
  for (int flow = 0; flow < 2; ++flow) {  // both reached the shim, perhaps after their clients ended
    EXPECT_TRUE(bed_->ShimSaw().has_value()) << flow;
  }

  // An unmanaged name, over TCP, gets the resolver's answer, and the next flow to its address
  // is declined as known direct: it reaches the server without the shim.
  EXPECT_EQ(InClient({"dig", "+tcp", "+short", "+tries=1", "+timeout=5", "@192.0.2.2", "plain.example.test"}),
            "192.0.2.2\n");
  EXPECT_EQ(Curl(), Testbed::kPage);
  EXPECT_FALSE(bed_->Redirector().seen->TryRecv().has_value()) << "the known direct flow reached the shim";
  // It is known to the kernel, with the answer's lifetime, so the flow is not even redirected:
  // a closed port refuses the application's own connect, as without the extension.
  std::string set = InClient({"nft", "list", "set", "inet", "corvane", "direct4"});
  EXPECT_NE(set.find("192.0.2.2 timeout 10m"), std::string::npos) << set;  // the answer's 600 s
  EXPECT_EQ(ConnectClosedPort("192.0.2.2"), "refused\n");
  const std::string closed_known = ClosedPortCurl();

  // A dead IPv6 path beside a live IPv4 one: the application falls back to IPv4 at once, as
  // it does without the extension. Before the names are answered the extension takes the
  // IPv6 connect, and the application cannot fall back.
  const std::string dual_taken = DualStackCurl();
  while (bed_->Redirector().seen->TryRecv()) {
  }
  EXPECT_EQ(Dig("dual.example.test"), "192.0.2.2\n");
  EXPECT_EQ(InClient({"dig", "+short", "+tries=1", "+timeout=5", "@192.0.2.2", "-t", "AAAA", "dual.example.test"}),
            "2001:db8::99\n");
  const std::string with_extension = DualStackCurl();
  EXPECT_TRUE(with_extension.starts_with("200 ")) << with_extension;
  // DNS over IPv6 is redirected and relayed too, over UDP and TCP.
  for (const char* transport : {"+notcp", "+tcp"}) {
    EXPECT_EQ(InClient({"dig", transport, "+short", "+tries=1", "+timeout=5", "@2001:db8::2", "plain.example.test"}),
              "192.0.2.2\n")
        << transport;
  }
  std::string canary6 = InClient({"dig", "+tries=1", "+timeout=5", "@2001:db8::2", "use-application-dns.net"});
  EXPECT_NE(canary6.find("status: NXDOMAIN"), std::string::npos) << canary6;

  // A document with shim port 0 stops steering: the tunnel's rules go with the DNS redirect,
  // leaving no table, and traffic goes direct.
  ASSERT_EQ(lib_.configure(R"({"version":2,"shimPort":0})"), 1) << lib_.LastError();
  EXPECT_EQ(lib_.status(), 3) << lib_.LastError();
  EXPECT_TRUE(bed_->AwaitRules(Gone));
  EXPECT_EQ(Dig("use-application-dns.net"), "10.7.7.7\n");
  EXPECT_EQ(Curl(), Testbed::kPage);
  EXPECT_FALSE(bed_->Redirector().seen->TryRecv().has_value());
  EXPECT_EQ(lib_.disconnects(), 0) << "our own stop counted as a disconnect";
  // The same client without the extension, for comparison (docs/PERFORMANCE.md).
  const std::string without_extension = DualStackCurl();
  EXPECT_TRUE(without_extension.starts_with("200 ")) << without_extension;
  std::cout << "dual-stack fallback (status, seconds): taken by the extension " << dual_taken
            << ", with the extension, addresses known direct " << with_extension
            << ", without " << without_extension << std::endl;
  std::cout << "closed port (curl exit code, seconds): taken by the extension " << closed_taken
            << ", known direct " << closed_known << ", without the extension " << ClosedPortCurl() << std::endl;

  // Steering again, the extension goes away: the library counts one disconnect, and the
  // extension took its rules with it.
  ASSERT_EQ(lib_.configure(config.c_str()), 1) << lib_.LastError();
  ASSERT_TRUE(bed_->AwaitRules(Steered)) << bed_->ExtensionOutput();
  bed_->StopExtension();
  EXPECT_TRUE(bed_->AwaitRules(Gone));
  bool counted = false;
  for (int i = 0; i < 200 && !counted; ++i) {
    counted = lib_.disconnects() == 1;
    if (!counted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted) << "disconnects: " << lib_.disconnects();
  EXPECT_EQ(Curl(), Testbed::kPage);

  ASSERT_EQ(lib_.deactivate(), 1) << lib_.LastError();
  EXPECT_EQ(lib_.status(), 1) << lib_.LastError();
}

TEST_F(ExtensionControlEndToEnd, ACrashLeavesRulesTheCleanupTakesAndARestartBringsBackWhatWasSaved) {
  ASSERT_EQ(lib_.activate(), 1) << lib_.LastError();
  ASSERT_EQ(lib_.configure(Config().c_str()), 1) << lib_.LastError();
  ASSERT_TRUE(bed_->AwaitRules(Steered)) << bed_->ExtensionOutput();

  // A crash leaves the rules redirecting to listeners that are gone, until the unit's
  // cleanup takes them away.
  bed_->KillExtension();
  EXPECT_TRUE(Steered(steering::testing::Run(bed_->Client().Exec({"nft", "list", "ruleset"})).value_or("")));
  const std::string stranded = Dig("plain.example.test");
  EXPECT_EQ(stranded.find("192.0.2.2"), std::string::npos) << "DNS was answered with nobody to take it: " << stranded;
  ASSERT_TRUE(steering::testing::Run(bed_->Client().Exec({bed_->ExtensionPath(), "--cleanup"})).has_value());
  EXPECT_FALSE(bed_->Steered());
  EXPECT_EQ(Dig("plain.example.test"), "192.0.2.2\n");
  EXPECT_EQ(Curl(), Testbed::kPage);

  // Started again, the service brings back the saved tunnel, with the configuration saved in
  // this boot, and the DNS proxy, with no call from the library.
  ASSERT_TRUE(bed_->StartExtension()) << bed_->ExtensionOutput();
  ASSERT_TRUE(bed_->AwaitRules(Steered)) << bed_->ExtensionOutput();
  EXPECT_EQ(Curl(), Testbed::kPage);
  auto saw = bed_->ShimSaw();
  ASSERT_TRUE(saw.has_value());
  EXPECT_EQ(saw->Path, "/usr/bin/curl");
  std::string canary = InClient({"dig", "+tries=1", "+timeout=5", "@192.0.2.2", "use-application-dns.net"});
  EXPECT_NE(canary.find("status: NXDOMAIN"), std::string::npos) << canary;
}

}  // namespace
}  // namespace corvane::e2e
