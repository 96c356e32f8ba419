// libcorvanene as its hosts load it: opened with dlopen by path, its seven functions looked up
// by name, and driven against the extension service's broker (run here in process with
// providers that record what reaches them). The same library is then loaded by Python's
// ctypes in a process of its own.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "base/testing/eventually.h"
#include "platform/netext/broker.h"
#include "platform/netext/fake.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::set<std::string> kExports = {"CorvaneNEActivate",  "CorvaneNEDeactivate", "CorvaneNEConfigure",
                                        "CorvaneNEStop",      "CorvaneNEStatus",     "CorvaneNELastError",
                                        "CorvaneNEProxyDisconnects"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Short whatever TMPDIR is: the broker's socket lives here.
    dir_ = base::testing::ShortTempDir("cvhost");
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fs::path(Env("CORVANE_SOURCE_DIR")) / "extension-control/testdata/systemctl", dir_ / "bin/systemctl");
    // What the library reads from its environment: where the broker listens, where its log
    // goes, and (through the search path) the service manager.
    ::setenv("CORVANE_SOCKET_DIR", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("CORVANE_FAKE_UNIT_STATE", (dir_ / "unit-state").c_str(), 1);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + Env("PATH")).c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    fs::remove(dir_ / "unit-state");
    fs::remove(dir_ / "prefs.json");
    StartBroker();
  }

  void StartBroker() {
    netext::BrokerOptions o;
    o.socket_path = netext::BrokerSocketPath();
    o.preferences_path = (dir_ / "prefs.json").string();
    o.tunnel = &tunnel_;
    o.dns = &dns_;
    auto b = netext::Broker::Start(o);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    broker_ = std::move(*b);
  }

  static fs::path dir_;
  netext::FakeTunnelProvider tunnel_;
  netext::FakeDNSProvider dns_;
  std::unique_ptr<netext::Broker> broker_;
};
fs::path Host::dir_;

TEST_F(Host, ExportsExactlyTheSevenFunctions) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::CancelOnExit guard(cancel);
  auto r = base::RunProcess(ctx, {{"nm", "-D", "--defined-only", Env("CORVANENE_PATH")}});
  ASSERT_TRUE(r.has_value() && r->Success()) << (r ? r->err : r.error().Message());
  std::set<std::string> names;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.rfind(' ');
    if (sp != std::string::npos) names.insert(line.substr(sp + 1));
  }
  EXPECT_EQ(names, kExports);
}

TEST_F(Host, DlopenAndDrive) {
  void* lib = ::dlopen(Env("CORVANENE_PATH").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto fn = [&](const char* name) {
    void* p = ::dlsym(lib, name);
    EXPECT_NE(p, nullptr) << name;
    return p;
  };
  auto activate = reinterpret_cast<int32_t (*)()>(fn("CorvaneNEActivate"));
  auto deactivate = reinterpret_cast<int32_t (*)()>(fn("CorvaneNEDeactivate"));
  auto configure = reinterpret_cast<int32_t (*)(const char*)>(fn("CorvaneNEConfigure"));
  auto stop = reinterpret_cast<int32_t (*)()>(fn("CorvaneNEStop"));
  auto status = reinterpret_cast<int32_t (*)()>(fn("CorvaneNEStatus"));
  auto last_error = reinterpret_cast<const char* (*)()>(fn("CorvaneNELastError"));
  auto disconnects = reinterpret_cast<int64_t (*)()>(fn("CorvaneNEProxyDisconnects"));
  ASSERT_FALSE(::testing::Test::HasFailure());

  EXPECT_EQ(last_error(), nullptr);
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(activate(), 1) << last_error();
  EXPECT_EQ(status(), 3);
  ASSERT_EQ(configure(R"({"version":2,"shimPort":15001,"ports":[443,80],"dnsProxy":true})"), 1) << last_error();
  EXPECT_EQ(status(), 4);
  EXPECT_EQ(*base::testing::Receive(dns_.events), "start");

  EXPECT_EQ(configure(R"({"version":7,"shimPort":15001,"ports":[443]})"), 0);
  EXPECT_STREQ(last_error(), "configure: unsupported extension config version 7, expected 2");

  // The service drops out and comes back on demand: one disconnect.
  broker_.reset();
  EXPECT_TRUE(base::testing::Eventually([&] { return disconnects() == 1; }));
  StartBroker();
  EXPECT_EQ(*base::testing::Receive(dns_.events), "start");  // the service's saved DNS proxy setting
  EXPECT_TRUE(base::testing::Eventually([&] { return status() == 4; }));

  EXPECT_EQ(configure(R"({"version":2,"shimPort":0})"), 1) << last_error();
  EXPECT_EQ(*base::testing::Receive(dns_.events), "stop");
  EXPECT_EQ(status(), 3);
  EXPECT_EQ(stop(), 1);
  EXPECT_EQ(deactivate(), 1);
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(disconnects(), 1);
  // The library's own log, in the user's data folder.
  EXPECT_TRUE(fs::exists(dir_ / "data/corvane/corvane.dylib.log"));
  // The library stays loaded for the life of the process, as its host keeps it.
}

TEST_F(Host, PythonCtypes) {
  const std::string preload = Env("CORVANE_SANITIZER_PRELOAD");
  if (preload == "thread") GTEST_SKIP() << "a ThreadSanitizer build cannot be loaded into the Python interpreter";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!preload.empty()) {
    // A sanitized library needs its runtime loaded first; Python's own leaks are not ours.
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  base::CancelOnExit guard(cancel);
  base::ProcessOptions o;
  o.argv = {"/usr/bin/python3", Env("CORVANE_SOURCE_DIR") + "/extension-control/testdata/ctypes_host.py",
            Env("CORVANENE_PATH")};
  o.env = env;
  auto r = base::RunProcess(ctx, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->out << r->err;
  auto got = nlohmann::json::parse(r->out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r->out << r->err;
  EXPECT_EQ(got["initial_error"], nullptr);
  EXPECT_EQ(got["activate"], 1);
  EXPECT_EQ(got["status_activated"], 3);
  EXPECT_EQ(got["configure"], 1);
  EXPECT_EQ(got["status_running"], 4);
  EXPECT_EQ(got["bad_version"], 0);
  EXPECT_EQ(got["bad_version_error"], "configure: unsupported extension config version 9, expected 2");
  EXPECT_EQ(got["null"], 0);
  EXPECT_EQ(got["null_error"], "configure: the configuration supplied by the agent could not be decoded");
  EXPECT_EQ(got["teardown"], 1);
  EXPECT_EQ(got["status_stopped"], 3);
  EXPECT_EQ(got["disconnects"], 0);
  EXPECT_EQ(got["final_error"], nullptr);
}

}  // namespace
}  // namespace corvane
