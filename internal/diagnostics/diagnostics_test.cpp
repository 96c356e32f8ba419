#include "internal/diagnostics/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/process.h"
#include "base/testing/childprocess.h"
#include "base/testing/testca.h"
#include "platform/fsuser/fsuser.h"
#include "platform/truststore/truststore.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using base::testing::ChildProcess;

const std::vector<std::string> kLogs = {"connection.log", "interfaces.log",      "proxy_env.log",
                                        "certificates.log", "proxy.log",         "processes.log",
                                        "network_security.log"};

struct Pki {
  base::testing::TestCa ca = base::testing::MakeTestCa("Gateway Test CA");
  base::testing::TestCa other = base::testing::MakeTestCa("Unrelated CA");
  base::testing::TestCert leaf = base::testing::IssueCert(ca, {"localhost", "127.0.0.1"}, base::testing::CertUse::kServer);
  std::string dir = ::testing::TempDir() + "/diagnostics_pki";
  Pki() {
    fs::create_directories(dir);
    std::ofstream(dir + "/leaf.pem") << leaf.cert_pem;
    std::ofstream(dir + "/leaf.key") << leaf.key_pem;
  }
};
Pki& Certs() {
  static Pki p;
  return p;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "/diagnostics_" + std::to_string(::getpid());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    truststore::SetSystemForTesting(nullptr);
    SetLookupForTesting(nullptr);
    fs::remove_all(folder_);
  }
  Options Opts(std::string gateway) {
    Options o;
    o.folder = folder_;
    o.gateway_url = std::move(gateway);
    o.user = ::geteuid();
    return o;
  }
  std::string File(const std::string& name) { return Read(folder_ + "/" + name); }
  // The file's content after its header, which is checked on the way.
  std::string Body(const std::string& name) {
    std::string text = File(name);
    static const std::regex header(
        R"(^Generated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n={60}\n\n)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, header)) << name << ":\n" << text.substr(0, 200);
    return m.empty() ? text : m.suffix().str();
  }

  std::string folder_;
};

// Every file, with a live TLS 1.3 gateway (openssl s_server) that the machine trusts.
TEST_F(DiagnosticsTest, EveryFileForALiveGateway) {
  auto server = ChildProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Certs().dir + "/leaf.pem",
                                     "-key", Certs().dir + "/leaf.key", "-tls1_3", "-www"});
  std::string accept = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(accept.empty()) << server->Output();
  const std::string port = accept.substr(accept.rfind(':') + 1);
  truststore::SetSystemForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  SetLookupForTesting([](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "localhost");
    return std::vector<std::string>{"127.0.0.1"};  // where s_server listens
  });
  ::setenv("HTTP_PROXY", "http://alice:s3cret@proxy.test:3128", 1);
  ::setenv("no_proxy", "", 1);
  Options o = Opts("https://localhost:" + port);
  o.session = [](const base::Context&, Command& c) -> base::Status {
    c.out = "relayed " + c.cmd;
    return base::Ok();
  };
  RunChecks(base::Context::Background(), o);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");

  for (const auto& name : kLogs) EXPECT_TRUE(fs::is_regular_file(folder_ + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(folder_ + "/proxy.pac"));

  std::string conn = Body("connection.log");
  auto fp = base::RunProcess(base::Context::Background(), {.argv = {"openssl", "x509", "-in", Certs().dir + "/leaf.pem",
                                                                    "-noout", "-fingerprint", "-sha256"}});
  ASSERT_TRUE(fp && fp->Success());
  std::string sha = fp->out.substr(fp->out.find('=') + 1);
  sha.erase(std::remove_if(sha.begin(), sha.end(), [](char c) { return c == ':' || c == '\n'; }), sha.end());
  EXPECT_EQ(conn.rfind("===== DNS Resolution =====\nAddress: 127.0.0.1\nElapsed: ", 0), 0u) << conn;
  for (const std::string& part : std::vector<std::string>{"\n\n===== TLS Connection =====\nStatus: SUCCESS\nElapsed: ", "\nRemote Address: 127.0.0.1:" + port + "\n",
                           "\nTLS Version: TLS 1.3\nCipher Suite: TLS_", "\n\nPeer Certificates:\n  [0]\n    Subject: CN=localhost,O=Corvane Tests\n    Issuer: CN=Gateway Test CA,O=Corvane Tests\n    Serial: ",
                           "\n    CA: false\n    Not Before: ", "\n    SHA256: " + sha + "\n",
                           "\n\nVerified Chains:\n  Chain 1:\n    [0]\n      Subject: CN=localhost,O=Corvane Tests\n",
                           "\n    [1]\n      Subject: CN=Gateway Test CA,O=Corvane Tests\n      Issuer: CN=Gateway Test CA,O=Corvane Tests\n      CA: true\n      Expires: ",
                           "\n\n===== Route Selection: 127.0.0.1 =====\nCommand: /bin/ip route get 127.0.0.1\n\nSTDOUT:\nlocal 127.0.0.1 dev lo"}) {
    EXPECT_TRUE(Has(conn, part)) << part << "\n---\n" << conn;
  }
  EXPECT_FALSE(Has(conn, "\nERROR: ")) << conn;

  std::string ifs = Body("interfaces.log");
  EXPECT_TRUE(Has(ifs, "Interface: lo\n  Index: 1\n  MTU: 65536\n  Hardware Address: \n  Flags: up|loopback|running\n"
                       "  Addresses:\n    - 127.0.0.1/8\n"))
      << ifs;

  EXPECT_EQ(Body("proxy_env.log"),
            "===== SERVICE ENVIRONMENT PROXY VARIABLES =====\nHTTP_PROXY=http://alice:xxxxx@proxy.test:3128\nno_proxy=\n\n");

  std::string certs = Body("certificates.log");
  EXPECT_TRUE(Has(certs, "===== Current User Certificates =====\nCommand: /usr/bin/certutil -L -d sql:")) << certs;
  EXPECT_TRUE(Has(certs, "/.pki/nssdb\n\nSTDOUT:\nrelayed /usr/bin/certutil\n\n===== Current User Trust Settings"))
      << certs;
  for (std::string t : {"System Root Certificates", "Locally Added Certificates", "System Trust Settings",
                        "Trusted Certificate Links"}) {
    EXPECT_TRUE(Has(certs, "===== " + t + " =====\n")) << t;
  }
  std::string ps = Body("processes.log");
  EXPECT_EQ(ps.rfind("===== Running Processes =====\nCommand: /bin/ps -axo pid=PID,comm=EXECUTABLE,args=COMMAND_LINE\n\n"
                     "STDOUT:\n",
                     0),
            0u)
      << ps.substr(0, 300);
  EXPECT_TRUE(Has(ps, std::to_string(::getpid()) + " ")) << "our own process is listed";
  std::string sec = Body("network_security.log");
  for (std::string t : {"Firewall Rules", "VPN Connections", "IPv4 Routes", "IPv6 Routes"}) {
    EXPECT_TRUE(Has(sec, "===== " + t + " =====\n")) << t;
  }
  EXPECT_TRUE(Has(Body("proxy.log"), "===== Effective Proxy Configuration =====\nCommand: /usr/bin/cat /etc/environment\n"));
}

TEST_F(DiagnosticsTest, ConnectionFailures) {
  auto server = ChildProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Certs().dir + "/leaf.pem",
                                     "-key", Certs().dir + "/leaf.key", "-www"});
  std::string accept = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(accept.empty());
  const std::string port = accept.substr(accept.rfind(':') + 1);
  truststore::SetSystemForTesting(truststore::Roots::FromPEM(Certs().other.cert_pem));
  SetLookupForTesting([](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "nowhere.test") return base::Fail("lookup nowhere.test: Name or service not known");
    return std::vector<std::string>{host == "localhost" ? "127.0.0.1" : host};
  });
  auto only = [&](Options o) {
    o.local = [](const base::Context& ctx, Command& c) {
      if (c.cmd == "/bin/ip") RunLocal(ctx, c);  // the route sections only
    };
    RunChecks(base::Context::Background(), o);
    return Body("connection.log");
  };

  EXPECT_EQ(only(Opts("")), "\nERROR: unable to determine hostname from URL: \n");
  EXPECT_EQ(only(Opts("https://%zz")).rfind("\nERROR: unable to parse proxy URL: parse ", 0), 0u);

  std::string dns = only(Opts("https://nowhere.test"));
  EXPECT_TRUE(std::regex_match(dns, std::regex("===== DNS Resolution =====\nStatus: FAILED\nElapsed: .+\n"
                                               "Error: lookup nowhere.test: Name or service not known\n\n"
                                               "ERROR: unable to resolve nowhere.test: lookup nowhere.test: Name or "
                                               "service not known\n")))
      << dns;

  // Not trusted: the TLS block fails, the routes still follow, and the check itself has not failed.
  std::string untrusted = only(Opts("https://localhost:" + port));
  EXPECT_TRUE(Has(untrusted, "===== TLS Connection =====\nStatus: FAILED\nElapsed: ")) << untrusted;
  EXPECT_TRUE(Has(untrusted, "Error: tls: failed to verify certificate: x509: certificate signed by unknown authority"))
      << untrusted;
  EXPECT_TRUE(Has(untrusted, "===== Route Selection: 127.0.0.1 =====")) << untrusted;
  EXPECT_FALSE(Has(untrusted, "ERROR: ")) << untrusted;

  // No port: 443.
  std::string no_port = only(Opts("https://127.0.0.1"));
  EXPECT_TRUE(Has(no_port, "Status: FAILED")) << no_port;
  EXPECT_TRUE(Has(no_port, "127.0.0.1:443")) << no_port;
}

TEST_F(DiagnosticsTest, UserSessionSections) {
  auto certs = [&](SessionRunner session, const base::Context& ctx = base::Context::Background()) {
    Options o = Opts("");
    o.local = [](const base::Context&, Command&) {};
    o.session = std::move(session);
    RunChecks(ctx, o);
    std::string text = Body("certificates.log");
    auto at = text.find("===== Current User Certificates");
    return at == std::string::npos ? text : text.substr(at);
  };
  const std::string heading = "===== Current User Certificates =====\nCommand: /usr/bin/certutil -L -d sql:";
  // No menu-bar channel: the heading and the command line only.
  std::string none = certs(nullptr);
  EXPECT_EQ(none.rfind(heading, 0), 0u);
  EXPECT_TRUE(Has(none, "/.pki/nssdb\n\n===== Current User Trust Settings =====\n")) << none;

  std::string failed = certs([](const base::Context&, Command&) -> base::Status {
    return base::Fail("unable to send message to run remote comamnd: Disconnected");
  });
  EXPECT_TRUE(Has(failed, "/.pki/nssdb\n\nExecution Error: unable to send message to run remote comamnd: Disconnected\n\n"
                          "===== Current User Trust Settings"))
      << failed;

  // The client never answers: the section closes without output when the time is up.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::string silent = certs([](const base::Context& c, Command&) -> base::Status {
    c.Wait();
    return base::Ok();
  }, ctx);
  EXPECT_TRUE(Has(silent, "/.pki/nssdb\n\n\n===== Current User Trust Settings")) << silent;
}

TEST_F(DiagnosticsTest, NetworkServicesFromTheListing) {
  std::mutex mu;  // the checks run at once
  std::vector<std::vector<std::string>> asked;
  Options o = Opts("");
  o.local = [&](const base::Context&, Command& c) {
    if (c.cmd != "/usr/bin/nmcli") return;
    std::lock_guard lock(mu);
    asked.push_back(c.args);
    if (c.args == std::vector<std::string>{"-t", "-f", "NAME", "connection", "show"}) {
      c.out = "Wired connection 1\n\n*Old VPN\nOffice\\:Guest\n  --id  \n";
    }
  };
  RunChecks(base::Context::Background(), o);
  std::string proxy = Body("proxy.log");
  const std::string bar(40, '#');
  for (std::string name : {"Wired connection 1", "Old VPN", "Office:Guest", "--id"}) {
    EXPECT_TRUE(Has(proxy, bar + "\nNetwork Service: " + name + "\n" + bar + "\n\n===== Automatic Proxy Configuration")) << name;
  }
  std::vector<std::string> last = {"-f", "proxy", "connection", "show", "id", "--id"};
  EXPECT_NE(std::find(asked.begin(), asked.end(), last), asked.end());

  // A listing that fails: the block holds the error and no service follows.
  o.local = [](const base::Context&, Command& c) {
    if (c.cmd == "/usr/bin/nmcli") c.err = "fork/exec /usr/bin/nmcli: no such file or directory";
  };
  RunChecks(base::Context::Background(), o);
  std::string failed = Body("proxy.log");
  EXPECT_TRUE(Has(failed, "===== Network Services =====\nERROR:\nfork/exec /usr/bin/nmcli: no such file or directory\n\n"))
      << failed;
  EXPECT_FALSE(Has(failed, "Network Service:")) << failed;
}

TEST_F(DiagnosticsTest, FilesAreReplacedAndLinksNotFollowed) {
  std::string outside = ::testing::TempDir() + "/diagnostics_outside.txt";
  std::ofstream(outside) << "precious";
  std::ofstream(folder_ + "/interfaces.log") << std::string(100000, 'x');
  fs::create_symlink(outside, folder_ + "/proxy_env.log");
  Options o = Opts("");
  o.local = [](const base::Context&, Command&) {};
  RunChecks(base::Context::Background(), o);
  EXPECT_EQ(Body("interfaces.log").find('x' + std::string(50, 'x')), std::string::npos);
  EXPECT_EQ(Read(outside), "precious");
  EXPECT_TRUE(fs::is_symlink(folder_ + "/proxy_env.log"));
  fs::remove(outside);

  // No folder: nothing is written, not even into the working folder.
  std::string cwd = fs::current_path();
  fs::current_path(folder_);
  for (const auto& n : kLogs) fs::remove(n);
  RunChecks(base::Context::Background(), Options{.gateway_url = "https://a.test", .user = ::geteuid()});
  for (const auto& n : kLogs) EXPECT_FALSE(fs::exists(n)) << n;
  fs::current_path(cwd);
}

TEST_F(DiagnosticsTest, PacCopy) {
  std::string web = folder_ + "_web";
  fs::create_directories(web);
  std::ofstream(web + "/proxy.pac") << "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  auto server = ChildProcess::Start({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                     "--directory", web});
  std::string line = server->WaitForLine("Serving HTTP on");
  ASSERT_FALSE(line.empty()) << server->Output();
  std::smatch m;
  std::string text = line;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("port (\\d+)")));
  Options o = Opts("");
  o.local = [](const base::Context&, Command&) {};
  o.pac_url = "http://127.0.0.1:" + m[1].str() + "/proxy.pac";
  RunChecks(base::Context::Background(), o);
  EXPECT_EQ(File("proxy.pac"), "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");

  // A fetch that fails keeps the copy of the earlier run.
  int closed = base::ListenTcp("127.0.0.1:0").value()->Port();
  o.pac_url = "http://127.0.0.1:" + std::to_string(closed) + "/proxy.pac";
  RunChecks(base::Context::Background(), o);
  EXPECT_EQ(File("proxy.pac"), "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
  fs::remove_all(web);
}

// Run by root for a user, the files belong to the user and a file the user may not write is
// left alone.
TEST_F(DiagnosticsTest, RootWritesWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  auto nobody = fsuser::Lookup(65534);
  if (!nobody) GTEST_SKIP() << "no user nobody on this machine";
  ASSERT_EQ(::chown(folder_.c_str(), nobody->uid, nobody->gid), 0);
  ::chmod(folder_.c_str(), 0755);
  std::ofstream(folder_ + "/interfaces.log") << "root's";
  ::chmod((folder_ + "/interfaces.log").c_str(), 0644);
  Options o = Opts("");
  o.user = nobody->uid;
  o.local = [](const base::Context&, Command&) {};
  RunChecks(base::Context::Background(), o);
  EXPECT_EQ(File("interfaces.log"), "root's");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/connection.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->uid);

  // Without a user, root writes nothing at all.
  fs::remove(folder_ + "/connection.log");
  o.user.reset();
  RunChecks(base::Context::Background(), o);
  EXPECT_FALSE(fs::exists(folder_ + "/connection.log"));
}

TEST(CommandTest, RunLocal) {
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {{"/bin/sh", "-c", "printf x; exit 1"}, "x", ""},
      {{"/bin/sh", "-c", "printf x; echo oops >&2; exit 2"}, "", "exit status 2"},
      {{"/nonexistent/tool"}, "", "*"},
  };
  for (const auto& c : cases) {
    Command cmd{c.argv[0], {c.argv.begin() + 1, c.argv.end()}};
    RunLocal(base::Context::Background(), cmd);
    EXPECT_EQ(cmd.out, c.out) << c.argv.back();
    EXPECT_EQ(cmd.err_out, "");
    if (c.err == "*") {
      EXPECT_FALSE(cmd.err.empty());
    } else {
      EXPECT_EQ(cmd.err, c.err);
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Command slow{"/bin/sleep", {"30"}};
  RunLocal(ctx, slow);
  EXPECT_FALSE(slow.err.empty());
}

TEST(CommandTest, DecodeOutputAndMasking) {
  EXPECT_EQ(DecodeOutput(std::string("h\0i\0", 4)), "hi");
  EXPECT_EQ(DecodeOutput(std::string("abc\0def\0", 8)), std::string("abc\0def\0", 8));
  // A byte-order mark stays a character; a surrogate pair is one.
  EXPECT_EQ(DecodeOutput(std::string("\xff\xfe" "A\0B\0", 6)), "\xef\xbb\xbf" "AB");
  EXPECT_EQ(DecodeOutput(std::string("\x3d\xd8\x00\xde" "A\0", 6)), "\xf0\x9f\x98\x80" "A");
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://u:pw@proxy:3128", "http://u:xxxxx@proxy:3128"},
           {"u:pw@proxy:3128", "u:xxxxx@proxy:3128"},
           {"http://u@proxy:3128", "http://u@proxy:3128"},
           {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
           {"localhost,.corp", "localhost,.corp"},
           {"", ""},
       }) {
    EXPECT_EQ(MaskPassword(in), want) << in;
  }
}

}  // namespace
}  // namespace corvane::diagnostics
