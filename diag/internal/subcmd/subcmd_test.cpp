#include "diag/internal/subcmd/subcmd.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/net.h"
#include "base/process.h"
#include "base/task.h"
#include "base/testing/testca.h"
#include "diag/internal/diagnose/diagnose.h"
#include "diag/internal/diagnose/testpeer.h"
#include "internal/xdg/xdg.h"

namespace corvane::diag::subcmd {
namespace {

namespace fs = std::filesystem;
using diagnose::testing::Peer;

// Members initialise in declaration order, so ca exists before leaf is issued from it and dir
// before the paths built on it; the constructor then writes the three PEM files.
struct Pki {
  base::testing::TestCa ca = base::testing::MakeTestCa("Private Inspection CA");
  base::testing::TestCert leaf =
      base::testing::IssueCert(ca, {"localhost", "127.0.0.1"}, base::testing::CertUse::kServer);
  std::string dir = ::testing::TempDir() + "/subcmd_pki";
  std::string ca_file = dir + "/ca.pem";
  std::string cert_file = dir + "/leaf.pem";
  std::string key_file = dir + "/leaf.key";
  Pki() {
    fs::create_directories(dir);
    std::ofstream(ca_file) << ca.cert_pem;
    std::ofstream(cert_file) << leaf.cert_pem;
    std::ofstream(key_file) << leaf.key_pem;
  }
};
// A function-local static creates the CA and its files once, on first use, and shares them with
// every test.
Pki& Certs() {
  static Pki p;
  return p;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class SubcmdTest : public ::testing::Test {
 protected:
  // Fixes the zone to UTC so local times in the output are predictable. Each process also gets its
  // own shared folder, cleared first, so a file left by an earlier run cannot leak in.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    shared_ = ::testing::TempDir() + "/subcmd_shared_" + std::to_string(::getpid());
    fs::remove_all(shared_);
    fs::create_directories(shared_);
    // Points the shared, log and run folders here, so endpoints::Path() resolves inside this
    // folder.
    xdg::SetSystemPathsForTesting({.shared = shared_, .log = shared_ + "/log", .run = shared_});
    // Nothing listens here unless a test says so.
    ::setenv("CORVANE_DIAGNOSTICS_SOCKET", (shared_ + "/none.sock").c_str(), 1);
  }
  // Resets every hook a test may set, so trust settings and paths do not carry into the next test.
  void TearDown() override {
    ::unsetenv("CORVANE_DIAGNOSTICS_SOCKET");
    truststore::SetSystemForTesting(nullptr);
    diagnose::SetPublicRootsForTesting(nullptr);
    xdg::SetSystemPathsForTesting({});
    fs::remove_all(shared_);
  }

  // --no-log-file is appended after the subcommand's own arguments; this parses because program
  // options may follow the command.
  Outcome Exec(std::vector<std::string> args, const base::Context& ctx = base::Context::Background()) {
    args.push_back("--no-log-file");
    std::ostringstream out, err;
    // The fixed default API matches the expectations of the LoadEndpoints test.
    int status = Execute(ctx, args, out, err, {.default_api = "https://default-api.test"});
    return {status, out.str(), err.str()};
  }
  void WriteEndpoints(const std::string& json) { std::ofstream(shared_ + "/endpoints.json") << json; }

  std::string shared_;
};

TEST_F(SubcmdTest, LoadEndpoints) {
  std::string path = shared_ + "/endpoints.json";
  // No file yet: verbose reports the missing file, the default API is used, and the unknown vantry
  // is mentioned.
  auto [none, m0] = LoadEndpoints(true, "", "", "https://default-api.test");
  EXPECT_EQ(none.api, "https://default-api.test");
  EXPECT_EQ(m0, (std::vector<std::string>{
                    "No endpoints in " + path + ": the agent has not connected since it was installed or upgraded",
                    "Vantry is unknown and will not be checked; name it with --vantry"}));
  // Without verbose, only the vantry message remains.
  EXPECT_EQ(LoadEndpoints(false, "", "", "d").second,
            std::vector<std::string>{"Vantry is unknown and will not be checked; name it with --vantry"});

  // The fractional seconds of updated do not appear in the message, because LocalDateTime prints
  // whole seconds.
  WriteEndpoints(R"({"api":"https://api.test","vantry":"https://gw.test","cas":"PEM","updated":"2025-05-01T12:30:05.5Z"})");
  auto [ep, m1] = LoadEndpoints(true, "", "https://gw.test", "d");
  EXPECT_EQ(ep.vantry, "https://gw.test");
  EXPECT_EQ(ep.cas, "PEM");  // the same Vantry keeps its CAs
  EXPECT_EQ(m1, std::vector<std::string>{"Using the endpoints in " + path + ", from 2025-05-01 12:30:05"});
  // A different vantry drops the file's CAs with a message naming the old vantry, and --api
  // overrides the file's API.
  auto [other, m2] = LoadEndpoints(false, "https://api2.test", "https://gw2.test", "d");
  EXPECT_EQ(other.api, "https://api2.test");
  EXPECT_EQ(other.vantry, "https://gw2.test");
  EXPECT_EQ(other.cas, "");
  EXPECT_EQ(m2, std::vector<std::string>{
                    "Vantry signing will not be checked: the agent only has the CAs of https://gw.test"});

  // After a decode failure the default API still applies, and only verbose output adds the path
  // and the detail.
  WriteEndpoints("{not json");
  auto [bad, m3] = LoadEndpoints(false, "", "https://gw.test", "d");
  EXPECT_EQ(bad.api, "d");
  EXPECT_EQ(m3, std::vector<std::string>{"Unable to read the endpoints"});
  auto m4 = LoadEndpoints(true, "", "https://gw.test", "d").second;
  ASSERT_EQ(m4.size(), 1u);
  EXPECT_EQ(m4[0].rfind("Unable to read the endpoints: unable to decode " + path + ": ", 0), 0u) << m4[0];
}

TEST_F(SubcmdTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Each case fails before anything reaches out, and err is compared by prefix only. "," yields no
  // piece, the timeout fails before the URL is examined, and "http" is no integer for --port.
  std::vector<Case> cases = {
      {{"probe", ","}, 1, "Error: no URL entered\n"},
      {{"probe", "ftp://x"}, 1, "Error: \"ftp://x\" must start with https:// or http://\n"},
      {{"probe", "--timeout", "soon", "a.test"}, 1, "Error: invalid value for --timeout: "},
      {{"nonsense"}, 1, "Error: The following argument was not expected: nonsense\n"},
      {{"watch", "--port", "http"}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // No arguments prints the help with status 0.
  Outcome help = Exec({});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Diagnose connections made through Corvane"), std::string::npos);
  Outcome version = Exec({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version text must begin with the program name on its own line.
  EXPECT_EQ(version.out.rfind("corvane-diag\n", 0), 0u) << version.out;
}

// The endpoint checks decide whether the probes run.
TEST_F(SubcmdTest, ProbeStopsAtAnInterceptedEndpoint) {
  Peer peer = diagnose::testing::StartPeer(Certs().cert_file, Certs().key_file);
  ASSERT_NE(peer.port, 0) << peer.proc->Output();
  const std::string api = "https://localhost:" + std::to_string(peer.port);
  // The machine trusts the private CA but no public root contains it: the pattern the check
  // reports as interception.
  truststore::SetSystemForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  diagnose::SetPublicRootsForTesting(truststore::Roots::FromPEM(""));
  // Neither the file nor a flag names a vantry, so only the API is checked, and its failure stops
  // the run before a.test is probed.
  Outcome r = Exec({"probe", "--api", api, "a.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Vantry is unknown and will not be checked; name it with --vantry\n\nChecking the endpoints\n  API " +
                       api +
                       ": INTERCEPTED, certificate for \"localhost\" issued by \"Private Inspection CA\", trusted by "
                       "this machine only, not a public CA: something between this machine and the endpoint is "
                       "inspecting TLS\n\nSummary:\n1 of 1 endpoint checks failed.\n");
  EXPECT_EQ(r.err, "Error: the endpoints failed the check, so the probes were not run\n");

  // Chaining to a public root: the checks pass, and with no URL that is all.
  diagnose::SetPublicRootsForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  // One peer serves both endpoints, once by name and once by address, both of which the leaf
  // covers.
  Outcome ok = Exec({"probe", "--api", api, "--vantry", "https://127.0.0.1:" + std::to_string(peer.port)});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("  API " + api + ": certificate for \"localhost\" issued by \"Private Inspection CA\", trusted, "
                        "public CA\n"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("\nThe service is not running or not reachable\n"), std::string::npos) << ok.out;
  // The service is unreachable here, but with no URLs the note about probes is left out.
  EXPECT_EQ(ok.out.find("Probes show only"), std::string::npos) << ok.out;
  // No probe ran, so the summary is that of the endpoint checks.
  const std::string tail = "\n\nSummary:\n2 of 2 endpoint checks passed.\n";
  EXPECT_EQ(ok.out.substr(ok.out.size() - std::min(ok.out.size(), tail.size())), tail) << ok.out;
}

TEST_F(SubcmdTest, ProbeOfALiveServerWithoutTheService) {
  // A plain HTTP peer answers the URL, and a TLS peer, whose CA is made a public root, serves the
  // API check.
  Peer web = diagnose::testing::StartPeer();
  Peer api_peer = diagnose::testing::StartPeer(Certs().cert_file, Certs().key_file);
  ASSERT_NE(web.port, 0);
  ASSERT_NE(api_peer.port, 0);
  diagnose::SetPublicRootsForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/models";
  // -v adds the reachability error's detail beneath the unreachable line.
  Outcome r = Exec({"probe", "-v", "--api", "https://localhost:" + std::to_string(api_peer.port), url});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nThe service is not running or not reachable\n  unable to reach the service: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Probes show only what this machine sees, such as each certificate.\n\nProbing " + url + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Result: worked, with the service unavailable\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("\nSummary:\n")),
            "\nSummary:\n" + url + " worked, with the service unavailable.\n\n1 of 1 URLs worked.\n");

  int closed_port = base::ListenTcp("127.0.0.1:0").value()->Port();  // closed again at once
  // Probing a port with nothing listening makes the one probe fail, giving exit 1 with an empty
  // err.
  Outcome failed = Exec({"probe", "--api", "https://localhost:" + std::to_string(api_peer.port),
                         "http://127.0.0.1:" + std::to_string(closed_port)});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");  // already reported in the summary
  EXPECT_NE(failed.out.find("\n1 of 1 URLs failed.\n"), std::string::npos) << failed.out;
}

// A daemon stand-in serving one watch from a script.
class WatchServer {
 public:
  // Removes a leftover socket file before listening. The task accepts one connection, reads the
  // request one byte at a time up to the newline, runs the script, then closes the connection.
  explicit WatchServer(std::function<void(base::Conn&)> script, const std::string& path) : path_(path) {
    fs::remove(path_);
    listener_ = std::move(base::ListenUnix(path_).value());
    task_ = base::Task::Start([this, script] {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      char ch = 0;
      while (ch != '\n' && (*c)->Read(std::span<char>(&ch, 1)).value_or(0) == 1) request_ += ch;
      script(**c);
      (*c)->Close();
    });
  }
  ~WatchServer() {
    listener_->Close();
    task_.Join();
  }
  // After the watch has ended.
  std::string Request() {
    listener_->Close();
    // Joining first guarantees the task has finished writing request_ before it is read.
    task_.Join();
    return request_;
  }

 private:
  std::string path_;
  std::unique_ptr<base::Listener> listener_;
  std::string request_;
  base::Task task_;
};

// One closed-stage event on a single JSON line. Its start and end lie 1.5 s apart, which prints as
// duration=1.5s, and the attempt's duration of 2000000 prints as 2ms.
constexpr std::string_view kClosed =
    R"({"event":{"stage":"closed","time":"2025-03-05T14:03:08.5Z","record":{"host":"api.openai.test","port":443,"id":7,"entry":"shim","process":"/usr/bin/curl","pid":31,"decision":"Proxy","attempts":[{"route":"vantry-tunnel","address":"gw.test:443","start":"2025-03-05T14:03:07Z","duration":2000000}],"bytesSent":120,"bytesReceived":4000,"closedBy":"client","start":"2025-03-05T14:03:07Z","end":"2025-03-05T14:03:08.5Z","outcome":"ok"}}})"
    "\n";

TEST_F(SubcmdTest, WatchUntilTheServiceEndsIt) {
  WatchServer srv(
      [](base::Conn& c) {
        (void)c.Write(std::string("{\"ready\":true}\n") + std::string(kClosed) + "{\"dropped\":3}\n");
      },
      shared_ + "/w.sock");
  ::setenv("CORVANE_DIAGNOSTICS_SOCKET", (shared_ + "/w.sock").c_str(), 1);
  // The client's filter holds only the options that were set, as the recorded request shows.
  Outcome r = Exec({"watch", "--closed", "--port", "443", "--host", "*.openai.test"});
  EXPECT_EQ(srv.Request(), R"({"filter":{"host":"*.openai.test","port":443,"closed":true}})"
                           "\n");
  // The script closes right after writing, so the watch reaches end of stream and exits 1 with the
  // service-ended message.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the service ended the watch\n");
  const std::string head =
      "Watching connections, press Ctrl+C to stop\n"
      "14:03:08.500 #7 api.openai.test:443 curl[31] closed ok sent=120 received=4000 closed-by=client "
      "duration=1.5s attempts=\"vantry-tunnel gw.test:443 ok 2ms\"\n"
      "3 events were dropped because the watch fell behind\n\nSummary:\nConnections since ";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // find and rfind differ only when the host appears twice: once in the event line and once in the
  // summary.
  EXPECT_NE(r.out.find("api.openai.test:443"), r.out.rfind("api.openai.test:443")) << "the summary names the host\n"
                                                                                  << r.out;
}

TEST_F(SubcmdTest, WatchRefusedOrInterrupted) {
  {
    // An error reply in place of ready leaves out empty and turns the service's message into the
    // error.
    WatchServer srv(
        [](base::Conn& c) {
          (void)c.Write(
              "{\"error\":\"not permitted to watch connections: run corvane-diag as an administrator, or with "
              "sudo\"}\n");
        },
        shared_ + "/w.sock");
    ::setenv("CORVANE_DIAGNOSTICS_SOCKET", (shared_ + "/w.sock").c_str(), 1);
    Outcome r = Exec({"watch"});
    EXPECT_EQ(srv.Request(), "{\"filter\":{}}\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: not permitted to watch connections: run corvane-diag as an administrator, or with sudo\n");
  }
  {
    // ready lets the other task cancel only after the server has sent ready; the script then
    // blocks in Read until the client closes.
    base::Chan<int> ready(1);
    WatchServer srv(
        [&](base::Conn& c) {
          (void)c.Write("{\"ready\":true}\n");
          (void)ready.Send(base::Context::Background(), 1);
          char b;
          (void)c.Read(std::span<char>(&b, 1));
        },
        shared_ + "/w2.sock");
    ::setenv("CORVANE_DIAGNOSTICS_SOCKET", (shared_ + "/w2.sock").c_str(), 1);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Task interrupt = base::Task::Start([&, cancel = cancel] {
      (void)ready.Recv(base::Context::Background());
      cancel();
    });
    Outcome r = Exec({"watch", "--failed"}, ctx);
    interrupt.Join();
    // Cancellation counts as a normal stop: status 0 and no error.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The interruption may come before the watch is set up, and then there is no summary.
    if (!r.out.empty()) {
      EXPECT_NE(r.out.find("\nSummary:\nConnections since "), std::string::npos) << r.out;
    }
  }
  // With the second server gone, opening the watch fails and the error says the service is
  // unreachable.
  Outcome down = Exec({"watch"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err.rfind("Error: unable to reach the service: ", 0), 0u) << down.err;
}

// A daemon that takes the request and never answers does not hold the probe up.
TEST_F(SubcmdTest, ProbeWithASilentService) {
  Peer api_peer = diagnose::testing::StartPeer(Certs().cert_file, Certs().key_file);
  ASSERT_NE(api_peer.port, 0);
  diagnose::SetPublicRootsForTesting(truststore::Roots::FromPEM(Certs().ca.cert_pem));
  base::Chan<int> release(1);
  // The script takes the connection and waits on release without ever writing, so only the 300ms
  // limit ends the reachability check.
  WatchServer srv([&](base::Conn&) { (void)release.Recv(base::Context::Background()); }, shared_ + "/silent.sock");
  ::setenv("CORVANE_DIAGNOSTICS_SOCKET", (shared_ + "/silent.sock").c_str(), 1);
  Outcome r = Exec({"probe", "--timeout", "300ms", "--api", "https://localhost:" + std::to_string(api_peer.port)});
  (void)release.Send(base::Context::Background(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nThe service is not running or not reachable\n"), std::string::npos) << r.out;
  // The reachability check asks for a filter on the program's own pid, here the test process.
  EXPECT_EQ(srv.Request(), "{\"filter\":{\"pid\":" + std::to_string(::getpid()) + "}}\n");
}

// The program itself, trusting the private CA the way every OpenSSL program on the machine
// would (SSL_CERT_FILE), and judging against its built-in public roots.
TEST_F(SubcmdTest, ProgramReportsInterception) {
  Peer peer = diagnose::testing::StartPeer(Certs().cert_file, Certs().key_file);
  ASSERT_NE(peer.port, 0);
  const char* bin = std::getenv("CORVANE_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::vector<std::string> env;
  // The child inherits the environment minus any SSL_CERT_ variable, then gets variables naming
  // the private CA, so OpenSSL's default verification trusts it.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("SSL_CERT_", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("SSL_CERT_FILE=" + Certs().ca_file);
  env.push_back("SSL_CERT_DIR=" + Certs().dir);
  const std::string api = "https://localhost:" + std::to_string(peer.port);
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = {std::string(bin) + "/diag/corvane-diag", "probe", "--no-log-file", "--api", api,
                                      "--vantry", api, "example.test"},
                             .env = env});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("  API " + api + ": INTERCEPTED, certificate for \"localhost\" issued by \"Private Inspection "
                        "CA\", trusted by this machine only, not a public CA"),
            std::string::npos)
      << r->out;
  // With the same peer named as both API and vantry, both checks fail.
  EXPECT_NE(r->out.find("\nSummary:\n2 of 2 endpoint checks failed.\n"), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("Error: the endpoints failed the check, so the probes were not run\n"), std::string::npos)
      << r->err;
}

// The program against a watch socket that the service closes after one event.
TEST_F(SubcmdTest, ProgramWatchesUntilTheServiceEnds) {
  WatchServer srv([](base::Conn& c) { (void)c.Write(std::string("{\"ready\":true}\n") + std::string(kClosed)); },
                  shared_ + "/p.sock");
  // A minimal environment: TZ=UTC fixes the printed event time, and the socket variable points the
  // binary at this server.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC", "CORVANE_DIAGNOSTICS_SOCKET=" + shared_ + "/p.sock"};
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = {std::string(std::getenv("CORVANE_BINARY_DIR")) + "/diag/corvane-diag", "watch",
                                      "--closed", "--no-log-file"},
                             .env = env});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(srv.Request(), "{\"filter\":{\"closed\":true}}\n");
  // The service closing the watch is reported as an error, giving exit 1.
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->out.find("14:03:08.500 #7 api.openai.test:443 curl[31] closed ok"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\nSummary:\nConnections since "), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("Error: the service ended the watch\n"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace corvane::diag::subcmd
