#include "clients/internal/subcmd/subcmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/childprocess.h"
#include "internal/platform/certmgr/certmgr.h"
#include "internal/xdg/xdg.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/platform/platform.h"
#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::clients::subcmd {
namespace {
namespace fs = std::filesystem;

std::string Read(const std::string& p) { return testsofthsm::ReadFile(p); }

fs::path TempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("clients-subcmd-" + std::to_string(::getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The folders of this run go when the tests end.
class CleanUp : public ::testing::Environment {
 public:
  void TearDown() override { fs::remove_all(fs::temp_directory_path() / ("clients-subcmd-" + std::to_string(::getpid()))); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// How Debian's python3 with PyYAML reads a file: "<key>=<python type>:<value>" per line.
std::string PythonYAML(const std::string& path) {
  base::ProcessOptions po;
  po.argv = {"/usr/bin/python3", "-c",
             "import sys, yaml\nd = yaml.safe_load(open(sys.argv[1]))\n"
             "for k in sorted(d): print(f'{k}={type(d[k]).__name__}:{d[k]}')",
             path};
  auto r = base::RunProcess(base::Context::Background(), po);
  return r && r->Success() ? r->out : "error: " + (r ? r->err : r.error().Message());
}

TEST(ApplyConfig, NewFile) {
  auto dir = TempDir("new");
  const std::string path = (dir / "etc/corvane/corvane.yaml").string();
  ASSERT_TRUE(ApplyConfig(path, {{"force-auth", false}}));
  EXPECT_TRUE(fs::is_directory(dir / "etc/corvane"));
  EXPECT_EQ(fs::status(dir / "etc/corvane").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(ApplyConfig(path, {{"force-auth", true}}));
  EXPECT_EQ(PythonYAML(path), "force-auth=bool:True\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
}

// A folder that is there keeps its mode whether or not a file is written, and the result says
// whether one was.
TEST(ApplyConfig, ExistingFolderKeepsItsModeAndWritesAreReported) {
  auto dir = TempDir("existing");
  fs::create_directories(dir / "etc/corvane");
  fs::permissions(dir / "etc/corvane", fs::perms(0755));
  const std::string path = (dir / "etc/corvane/corvane.yaml").string();
  auto wrote = ApplyConfig(path, {{"force-auth", false}});
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(fs::status(dir / "etc/corvane").permissions() & fs::perms::all, fs::perms(0755));
  wrote = ApplyConfig(path, {{"force-auth", true}});
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(fs::status(dir / "etc/corvane").permissions() & fs::perms::all, fs::perms(0755));
  wrote = ApplyConfig(path, {{"force-auth", true}});
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote) << "nothing to change";
}

TEST(ApplyConfig, MergeKeepsTypesAndMode) {
  auto dir = TempDir("merge");
  const std::string path = (dir / "corvane.yaml").string();
  struct Case {
    std::string before;
    bool force;
    std::string after;  // as python reads it; "" when the file must be left as it was
  } cases[] = {
      // driver-enabled goes, force-auth stays false.
      {"driver-enabled: true\nforce-auth: false\n", false, "force-auth=bool:False\n"},
      // A quoted "true" is text: a boolean setting leaves it alone, and nothing else changes.
      {"force-auth: \"true\"\n", true, ""},
      // Texts that look like booleans or numbers keep their quotes when the file is rewritten.
      {"name: 'true'\nport: \"8080\"\ncount: 3\nforce-auth: false\n", true,
       "count=int:3\nforce-auth=bool:True\nname=str:true\nport=str:8080\n"},
      // An absent key is added when true, not when false.
      {"api: https://x\n", true, "api=str:https://x\nforce-auth=bool:True\n"},
      {"api: https://x\n", false, ""},
      // Blank or empty: the settings become the file.
      {"\n", true, "force-auth=bool:True\n"},
      {"{}\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    std::ofstream(path, std::ios::trunc) << c.before;
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(ApplyConfig(path, {{"force-auth", c.force}}));
    if (c.after.empty()) {
      EXPECT_EQ(Read(path), c.before);
    } else {
      EXPECT_EQ(PythonYAML(path), c.after);
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
    }
  }
  std::ofstream(path, std::ios::trunc) << "- a\n- b\n";
  auto st = ApplyConfig(path, {{"force-auth", true}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to parse file '" + path + "' to yaml: "));
  std::ofstream(path, std::ios::trunc) << "a: [unclosed\n";
  EXPECT_FALSE(ApplyConfig(path, {{"force-auth", true}}));
}

// Aliases that refer to the node they stand in, or that multiply into more nodes than any
// settings file holds, are refused before the file is rewritten; plain aliases still work.
TEST(ApplyConfig, SelfReferringAndExplodingAliases) {
  auto dir = TempDir("aliases");
  const std::string path = (dir / "corvane.yaml").string();
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    laughs += "]\n";
  }
  const std::string refused[] = {"self: &s [1, *s]\n", "map: &m {k: *m}\n", "deep: &d [[[{x: *d}]]]\n", laughs};
  for (const auto& before : refused) {
    SCOPED_TRACE(before.substr(0, 60));
    std::ofstream(path, std::ios::trunc) << before;
    auto st = ApplyConfig(path, {{"force-auth", true}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("unable to parse file '" + path + "' to yaml: ")) << st.error().Message();
    EXPECT_EQ(Read(path), before);
  }
  std::ofstream(path, std::ios::trunc) << "base: &b {x: 1}\nother: *b\n";
  ASSERT_TRUE(ApplyConfig(path, {{"force-auth", true}}));
  EXPECT_EQ(PythonYAML(path), "base=dict:{'x': 1}\nforce-auth=bool:True\nother=dict:{'x': 1}\n");
}

TEST(Helpers, ExpandEnvCommonNamesCommandNamesAndTheDaemon) {
  ::setenv("CORVANE_T_DIR", "/certs", 1);
  ::unsetenv("CORVANE_T_NONE");
  EXPECT_EQ(ExpandEnv("$CORVANE_T_DIR/c.pem"), "/certs/c.pem");
  EXPECT_EQ(ExpandEnv("${CORVANE_T_DIR}x/${CORVANE_T_NONE}k"), "/certsx/k");
  EXPECT_EQ(ExpandEnv("a$"), "a$");
  EXPECT_EQ(ExpandEnv("${unclosed"), "${unclosed");

  EXPECT_EQ(CACommonName(CORVANE_TEST_DEFAULT_API), "pellory-0 Root CA");
  EXPECT_EQ(CACommonName(std::string(CORVANE_TEST_DEFAULT_API) + "/"), "Pelmux: System Root CA");
  EXPECT_EQ(CACommonName("https://elsewhere"), "Pelmux: System Root CA");

  EXPECT_EQ(Program::CommandName({"--config", "systray", "login"}), "login");
  EXPECT_EQ(Program::CommandName({"--log-level=debug", "systray"}), "systray");
  EXPECT_EQ(Program::CommandName({"--version"}), "");
  EXPECT_EQ(Program::CommandName({"other", "systray"}), "");

  auto dir = TempDir("bundle");
  fs::create_directories(dir / "MacOS");
  fs::create_directories(dir / "daemon");
  std::ofstream(dir / "daemon/corvaned") << "#!/bin/sh\n";
  EXPECT_FALSE(CorvanedPath((dir / "MacOS/corvane").string()).has_value());
  fs::permissions(dir / "daemon/corvaned", fs::perms::owner_all);
  EXPECT_EQ(*CorvanedPath((dir / "MacOS/corvane").string()), (dir / "daemon/corvaned").string());
  std::ofstream(dir / "MacOS/corvaned") << "#!/bin/sh\n";
  fs::permissions(dir / "MacOS/corvaned", fs::perms::owner_all);
  EXPECT_EQ(*CorvanedPath((dir / "MacOS/corvane").string()), (dir / "MacOS/corvaned").string());
}

// The systray command's start checks, run in this process with a tray session that records
// what it was given.
class SystrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin/corvaned") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin/corvaned", fs::perms::owner_all);
    xdg::SetBaseDirsForTesting({dir_.string(), (dir_ / "data").string(), (dir_ / "config").string(), {}});
    // Run as root, the client keeps its tokens in the agent's state folder: the test's own.
    ::setenv(xdg::kStateDirEnv, (dir_ / "state").c_str(), 1);
    xdg::ResetStateForTesting();
    log_path_ = (dir_ / "log").string();
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    hooks_.executable = (dir_ / "bin/corvane").string();
    hooks_.logging.stderr_fd = log_fd_;
    hooks_.keychain = nullptr;
    hooks_.run_systray = [this](const base::Context&, const SystrayInputs& in) {
      got_ = in;
      token_file_ = xdg::TokenFile();
      return base::Ok();
    };
  }
  void TearDown() override {
    ::close(log_fd_);
    ::unsetenv(xdg::kStateDirEnv);
    xdg::ResetStateForTesting();
  }
  base::Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-log-file");
    Program p(hooks_);
    return p.Execute(base::Context::Background(), args);
  }
  // The log without its colours.
  std::string Log() {
    std::string out, in = Read(log_path_);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\033') {
        while (i < in.size() && in[i] != 'm') ++i;
        continue;
      }
      out += in[i];
    }
    return out;
  }

  fs::path dir_;
  std::string log_path_;
  int log_fd_ = -1;
  Hooks hooks_;
  std::optional<SystrayInputs> got_;
  std::string token_file_;
};

TEST_F(SystrayTest, TokenFileMustExistAndIsInstalledBeforeTheSession) {
  auto st = Run({"systray", "--token-file", (dir_ / "missing.token").string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitCode(st.error()), 1);
  EXPECT_NE(Log().find("Token file does not exist"), std::string::npos);
  EXPECT_FALSE(got_);

  std::ofstream(dir_ / "t.token") << "x";
  fs::current_path(dir_);
  ::setenv("CORVANE_T_HOME", dir_.c_str(), 1);
  ASSERT_TRUE(Run({"systray", "-t", "t.token", "--client-cert", "${CORVANE_T_HOME}/c.pem", "--client-key",
                   "$CORVANE_T_HOME/k.pem", "--client-key-pass", "$secret"}));
  ASSERT_TRUE(got_);
  EXPECT_EQ(token_file_, (dir_ / "t.token").string());
  EXPECT_EQ(got_->cert_path, (dir_ / "c.pem").string());
  EXPECT_EQ(got_->key_path, (dir_ / "k.pem").string());
  EXPECT_EQ(got_->key_pass, "$secret");  // taken as given
  ASSERT_FALSE(got_->criteria.empty());
  EXPECT_EQ(got_->criteria[0].issuer_common_name, "Pellory Employee User Certificates");
  EXPECT_NE(Log().find("Token file overridden"), std::string::npos);
  EXPECT_NE(Log().find("cmd=systray"), std::string::npos);
}

TEST_F(SystrayTest, CAFileMustHoldACertificateAndIsNamedNotQuoted) {
  const std::string ca = (dir_ / "ca.pem").string();
  std::ofstream(ca) << "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleQ==\n-----END PRIVATE KEY-----\n";
  auto st = Run({"systray", "--ca", ca});
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitCode(st.error()), 1);
  EXPECT_NE(Log().find("Unable to append CA to cert pool"), std::string::npos);
  EXPECT_NE(Log().find(ca), std::string::npos);
  EXPECT_EQ(Log().find("c2VjcmV0LWtleQ"), std::string::npos);

  auto test_ca = testsofthsm::MakeCa((dir_ / "realca").string(), "Some CA");
  ASSERT_TRUE(test_ca.has_value());
  ASSERT_TRUE(Run({"systray", "-C", test_ca->cert}));
  EXPECT_TRUE(xdg::CAFileOverridden());
  EXPECT_EQ(xdg::CAFile(), test_ca->cert);
}

TEST_F(SystrayTest, WithoutTheDaemonProgramTheClientDoesNotStart) {
  fs::remove(dir_ / "bin/corvaned");
  auto st = Run({"systray"});
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitCode(st.error()), 1);
  EXPECT_NE(Log().find("Corvaned binary not found"), std::string::npos);
  EXPECT_FALSE(got_);
}

// The program itself, run as another user when the tests run as root, so that its per-user
// files (keychain, configuration) stay in the test's folders.
class ProgramTest : public ::testing::Test {
 public:
  static std::string BinaryPath() { return Binary(); }

 protected:
  void SetUp() override {
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
    if (::geteuid() == 0) {
      base::ProcessOptions po;
      po.argv = {"chown", "-R", "65534:65534", dir_.string()};
      ASSERT_TRUE(base::RunProcess(base::Context::Background(), po)->Success());
    }
  }
  static std::string Binary() {
    if (const char* b = std::getenv("CORVANE_BINARY_DIR")) return std::string(b) + "/clients/corvane";
    return (fs::read_symlink("/proc/self/exe").parent_path() / "../../corvane").lexically_normal().string();
  }
  // The program's command line, as nobody when we are root.
  std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(Binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> Env() {
    const std::string home = (dir_ / "home").string();
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CONFIG_DIRS=" + (dir_ / "etc").string(),
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  base::ProcessResult Corvane(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    base::ProcessOptions po;
    po.argv = Argv(args);
    po.env = Env();
    po.env->insert(po.env->end(), extra_env.begin(), extra_env.end());
    auto r = base::RunProcess(base::Context::Background(), po);
    EXPECT_TRUE(r.has_value());
    return r ? *r : base::ProcessResult{};
  }
  void GiveAway(const fs::path& p) {
    if (::geteuid() == 0) ::chown(p.c_str(), 65534, 65534);
  }
  fs::path dir_;
};

TEST_F(ProgramTest, ASecondSystrayExitsAtOnce) {
  const fs::path cfg = dir_ / "home/.config/corvane";
  fs::create_directories(cfg);
  GiveAway(dir_ / "home/.config");
  GiveAway(cfg);
  int fd = ::open((cfg / "corvane.systray.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  GiveAway(cfg / "corvane.systray.lock");
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = Corvane({"systray"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");  // before any logging
  // --help neither takes nor tests the lock.
  r = Corvane({"systray", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Run the systray"), std::string::npos);
  ::close(fd);
  // Once free, the lock is taken and the run goes on: without the daemon program beside this
  // one it ends there; with it, the tray session starts and waits for its daemon (ended here).
  std::vector<std::string> argv = {"env", "-i"};
  for (auto& e : Env()) argv.push_back(e);
  for (auto& a : Argv({"systray", "--no-log-file"})) argv.push_back(a);
  const bool daemon_built = fs::exists(fs::path(Binary()).parent_path() / "../daemon/corvaned");
  auto tray = base::testing::ChildProcess::Start(argv);
  EXPECT_NE(tray->WaitForLine(daemon_built ? "Initializing IPC client" : "Corvaned binary not found"), "")
      << tray->Output();
}

TEST_F(ProgramTest, ApplyConfigWritesABooleanAYAMLReaderReads) {
  auto r = Corvane({"applyconfig", "--force-auth", "--no-log-file"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(PythonYAML((dir_ / "etc/corvane/corvane.yaml").string()), "force-auth=bool:True\n");
  EXPECT_NE(r.err.find("Config updated"), std::string::npos) << r.err;
  // The same again writes nothing and says nothing of an update.
  r = Corvane({"applyconfig", "--force-auth", "--no-log-file"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Config updated"), std::string::npos) << r.err;
  r = Corvane({"applyconfig", "--force-auth=sometimes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Error: invalid argument \"sometimes\" for \"--force-auth\" flag"), std::string::npos);
  r = Corvane({"login", "one-argument", "--no-log-file"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Unable to execute client run"), std::string::npos);
}

// `corvane login` with a certificate against the test platform, which asks for one.
TEST_F(ProgramTest, LoginStoresTheTokenAndReusesItOnlyWhileUnexpired) {
  auto ca = testsofthsm::MakeCa((dir_ / "pki").string(), "Pellory Employee User Certificates");
  ASSERT_TRUE(ca.has_value());
  auto leaf = testsofthsm::Issue(*ca, "laptop", {.key_algorithm = "p256", .common_name = "laptop-e2e"});
  ASSERT_TRUE(leaf.has_value());
  GiveAway(leaf->key);
  auto gw = testgateway::Gateway::Start({.client_ca_pem = ca->cert_pem});
  ASSERT_TRUE(gw.has_value());
  auto platform = testplatform::Install(**gw);
  const std::vector<std::string> login = {"login", "--no-log-file", "--api", (*gw)->URL(), "--cacert", (*gw)->CAPem(),
                                          "--client-cert", leaf->cert, "--client-key", leaf->key, "-o", "acme"};

  // The platform hands out a token that has already expired.
  platform->ForceValidity(std::chrono::seconds(-3600));
  auto r = Corvane(login);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Authenticated (laptop-e2e)"), std::string::npos) << r.out;
  EXPECT_EQ((*gw)->RequestsFor("POST", "/issue").size(), 1u);
  // So the next run logs in again.
  platform->ForceValidity(std::nullopt);
  r = Corvane(login);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Authenticated (laptop-e2e)"), std::string::npos);
  EXPECT_EQ((*gw)->RequestsFor("POST", "/issue").size(), 2u);
  // That token is valid: it is kept.
  r = Corvane(login);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\033[32mAlready authenticated.\033[0m\n\033[36mUse --reinit to login again.\033[0m\n");
  EXPECT_EQ((*gw)->RequestsFor("POST", "/issue").size(), 2u);
  // The token is in the user's keychain: the check setting prints it decoded.
  r = Corvane({"login", "--no-log-file", "--api", (*gw)->URL()}, {"CORVANE_CHECK=true"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("@usertoken:name=laptop-e2e"), std::string::npos) << r.out;
  r = Corvane({"login", "--no-log-file", "--api", (*gw)->URL() + "/other"}, {"CORVANE_CHECK=true"});
  EXPECT_EQ(r.out, "You are not currently authenticated.\n");
}

}  // namespace
}  // namespace corvane::clients::subcmd

namespace corvane::clients::subcmd {
namespace {

base::Result<base::ProcessResult> Sh(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  if (!env.empty()) po.env = std::move(env);
  return base::RunProcess(base::Context::Background(), po);
}

// Whether curl, with the machine's default trust and nothing overriding it, accepts the server.
int CurlExit(const std::string& url) {
  auto r = Sh({"curl", "-sS", "-o", "/dev/null", url}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  return r ? r->exit_code : -1;
}

// The system store and the user's NSS database, end to end: the CA trust step of the client,
// then `corvane cleanup --remove-ca`, checked with curl and certutil. It runs in a private
// mount namespace (see below) whose system store is a copy, so the machine's stays as it is.
TEST(CATrustInNamespace, InstallThenCleanup) {
  if (std::getenv("CORVANE_CA_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside CATrust.EndToEnd's namespace";
  const fs::path dir = TempDir("ns");
  // The store, its rebuild hooks and the daemon-side folders, all private to this namespace.
  fs::create_directories(dir / "certs");
  fs::create_directories(dir / "hooks");
  for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
           {"mount", "-t", "tmpfs", "tmpfs", "/usr/local/share/ca-certificates"},
           {"cp", "-a", "/etc/ssl/certs/.", (dir / "certs").string()},
           {"mount", "--bind", (dir / "certs").string(), "/etc/ssl/certs"},
           {"mount", "--bind", (dir / "hooks").string(), "/etc/ca-certificates/update.d"},
           {"mount", "-t", "tmpfs", "tmpfs", "/var/lib"}}) {
    auto r = Sh(cmd);
    ASSERT_TRUE(r && r->Success()) << cmd[0] << " " << cmd.back() << ": " << (r ? r->err : r.error().Message());
  }
  const std::string api = "https://api.example.test";
  const std::string cn = CACommonName(api);
  ASSERT_EQ(cn, "Pelmux: System Root CA");
  auto ca = testsofthsm::MakeCa((dir / "pki").string(), cn);
  ASSERT_TRUE(ca.has_value());
  auto leaf = testsofthsm::Issue(*ca, "server", {.key_algorithm = "p256", .common_name = "127.0.0.1",
                                                 .extensions = {"extendedKeyUsage=serverAuth",
                                                                "subjectAltName=IP:127.0.0.1"}});
  ASSERT_TRUE(leaf.has_value());
  auto server = base::testing::ChildProcess::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", leaf->cert, "-key", leaf->key, "-www"});
  std::string line = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(line.empty());
  const std::string url = "https://" + line.substr(line.find(' ') + 1) + "/";
  EXPECT_EQ(CurlExit(url), 60);  // not trusted yet

  // The client's folders, and a shared folder where another user planted a link at the
  // shared CA file's name.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(01777));
  xdg::SetBaseDirsForTesting({home.string(), (home / ".local/share").string(), (home / ".config").string(), {}});
  xdg::SetSystemPathsForTesting({(dir / "shared").string(), (dir / "log").string(), (dir / "run").string()});
  xdg::ResetStateForTesting();
  std::ofstream(dir / "victim") << "keep me";
  const fs::path planted = dir / "shared/vantry-api-example-test.pem";
  fs::create_symlink(dir / "victim", planted);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

  std::vector<std::string> popups;
  certmgr::Manager m({.show_popup = [&](std::string_view, std::string_view msg) { popups.emplace_back(msg); }});
  auto st = m.AddTrustedCertificate(base::Context::Background(), api, ca->cert_pem);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(popups.size(), 1u);
  EXPECT_EQ(CurlExit(url), 0);
  auto nss = Sh({"certutil", "-d", "sql:" + (home / ".local/share/pki/nssdb").string(), "-L"});
  ASSERT_TRUE(nss && nss->Success());
  EXPECT_NE(nss->out.find("Pelmux System Root CA"), std::string::npos) << nss->out;
  EXPECT_EQ(Read((dir / "victim").string()), "keep me");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(Read(planted.string()), ca->cert_pem);

  auto r = Sh({ProgramTest::BinaryPath(), "cleanup", "--remove-ca", "--api", api, "--no-log-file"},
              {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home.string(), "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->err.find("Unable to remove trusted CA"), std::string::npos) << r->err;
  EXPECT_EQ(CurlExit(url), 60);
  nss = Sh({"certutil", "-d", "sql:" + (home / ".local/share/pki/nssdb").string(), "-L"});
  ASSERT_TRUE(nss && nss->Success());
  EXPECT_EQ(nss->out.find("Pelmux System Root CA"), std::string::npos) << nss->out;
  xdg::ResetStateForTesting();
}

TEST(CATrust, EndToEnd) {
  if (std::getenv("CORVANE_CA_NAMESPACE") != nullptr) GTEST_SKIP() << "the namespace's own run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace with its own system trust store";
  for (const char* tool : {"/usr/bin/certutil", "/usr/sbin/update-ca-certificates", "/usr/bin/curl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  auto r = Sh({"unshare", "--mount", "--propagation", "private", "--", fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=CATrustInNamespace.*"},
              {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "CORVANE_CA_NAMESPACE=1",
               "CORVANE_BINARY_DIR=" + fs::path(ProgramTest::BinaryPath()).parent_path().parent_path().string()});
  ASSERT_TRUE(r.has_value());
  if (r->err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no mount namespaces here: " << r->err;
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace corvane::clients::subcmd
