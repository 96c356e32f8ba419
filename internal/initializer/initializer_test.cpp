/*
 * Tests the settings binder's precedence and its reading of a parsed command line, the parsing of
 * configuration formats including the refusal of YAML alias loops and expansion bombs, and
 * Initialize end to end. The end-to-end fixture runs in a fresh temporary tree: it points the XDG
 * and system paths into that tree, pins the effective uid, injects its own binder and map-backed
 * environment, and sends log output to a non-blocking pipe whose text the tests search for
 * expected lines. Tests that change ownership of files skip unless they really run as root.
 */
#include "internal/initializer/initializer.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"

namespace corvane::initializer {
namespace {

namespace fs = std::filesystem;

// An environment lookup backed by a copied map, so each test controls exactly which variables
// exist.
EnvFunc MapEnv(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Each case sets the same key from some of the four sources; the winner must be the highest-ranked
// source present, and IsSet, Given and InFile must report each source on its own.
TEST(Binder, PrecedenceCommandLineEnvironmentFileDefault) {
  struct Case {
    std::optional<std::string> flag, env, file;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "info"},
      {std::nullopt, std::nullopt, "error", "error"},
      {std::nullopt, "debug", "error", "debug"},
      {"warn", "debug", "error", "warn"},
      {"warn", std::nullopt, std::nullopt, "warn"},
      {std::nullopt, "", "error", ""},  // an empty variable is still set
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.env) env["CORVANE_LOG_LEVEL"] = *c.env;
    // A fresh binder per case, so file values and flags from one case do not carry over into the
    // next.
    Binder b(MapEnv(env));
    b.AutomaticEnv("corvane");
    // The flag reader returns the case's optional value, so nullopt behaves like a flag that was
    // never given.
    b.BindFlag("log-level", "info", [&] { return c.flag; });
    if (c.file) b.SetFileValues({{"log-level", FileValue{*c.file, {}, false}}});
    EXPECT_EQ(b.GetString("log-level"), c.want);
    // The default alone never counts: in the first case GetString gives "info", yet IsSet is
    // false.
    EXPECT_EQ(b.IsSet("log-level"), c.flag || c.env || c.file);
    EXPECT_EQ(b.Given("log-level"), c.flag.has_value());
    EXPECT_EQ(b.InFile("log-level"), c.file.has_value());
  }
}

TEST(Binder, ReadsParsedCommandLine) {
  CLI::App app("t");
  std::string level = "info";
  bool no_file = false;
  std::string api;
  app.add_option("--log-level", level)->capture_default_str();
  app.add_flag("--no-log-file", no_file);
  auto* agent = app.add_subcommand("agent");
  agent->add_option("--api", api);
  // The environment supplies no-log-file and api, and neither is given on the command line. That
  // shows the env lookups also reach flags bound under a subcommand.
  Binder b(MapEnv({{"CORVANE_NO_LOG_FILE", "true"}, {"CORVANE_API", "https://env.example"}}));
  b.AutomaticEnv("corvane");
  b.BindFlags(app);
  // Only --log-level is given, so it must beat the captured default "info".
  const char* argv[] = {"corvaned", "--log-level", "warn", "agent"};
  app.parse(4, const_cast<char**>(argv));
  EXPECT_EQ(b.GetString("log-level"), "warn");
  EXPECT_TRUE(b.GetBool("no-log-file"));  // from the environment
  EXPECT_EQ(b.GetString("api"), "https://env.example");
  EXPECT_EQ(b.EnvName("no-log-file"), "CORVANE_NO_LOG_FILE");
}

TEST(ParseConfig, Formats) {
  struct Case {
    Format format;
    std::string doc;
  } cases[] = {
      {Format::kYAML, "log-level: debug\napi:\n  url: https://a\nhosts: [a, b]\n"},
      {Format::kJSON, R"({"Log-Level":"debug","api":{"url":"https://a"},"hosts":["a","b"]})"},
      {Format::kTOML, "log-level = \"debug\"\nhosts = [\"a\", \"b\"]\n[api]\nurl = \"https://a\"\n"},
  };
  for (const auto& c : cases) {
    auto v = ParseConfig(c.doc, c.format);
    ASSERT_TRUE(v.has_value()) << c.doc << ": " << v.error().Message();
    EXPECT_EQ((*v)["log-level"].text, "debug");
    EXPECT_EQ((*v)["api.url"].text, "https://a");
    EXPECT_EQ((*v)["hosts"].list, (std::vector<std::string>{"a", "b"}));
  }
  // Dotenv keys are lower-cased but keep their underscores. The "export" prefix and comment lines
  // are dropped, and quotes are removed from values.
  auto env = ParseConfig("# comment\nexport LOG_LEVEL=debug\nNAME=\"a b\"\n", Format::kDotenv);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ((*env)["log_level"].text, "debug");
  EXPECT_EQ((*env)["name"].text, "a b");
  EXPECT_FALSE(ParseConfig("a: [", Format::kYAML).has_value());
  EXPECT_FALSE(ParseConfig("{", Format::kJSON).has_value());
  EXPECT_FALSE(ParseConfig("a = ", Format::kTOML).has_value());
  // A document whose top level is a sequence has no keys, so it is refused.
  EXPECT_FALSE(ParseConfig("- a\n- b\n", Format::kYAML).has_value());
  // Aliases that refer to themselves or multiply past any settings file are refused, not
  // walked for ever.
  EXPECT_FALSE(ParseConfig("a: &a {b: *a}\n", Format::kYAML).has_value());
  // Ten levels deep, each holding nine aliases of the level below, expand to 9^10 = 3,486,784,401
  // scalars if walked, so the parser must refuse the document.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += fmt::format("l{}: &l{} [*l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}]\n", i, i, i - 1, i - 1, i - 1,
                        i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  }
  EXPECT_FALSE(ParseConfig(bomb, Format::kYAML).has_value());
  // A single alias to a mapping is still accepted and flattened as if written out.
  auto shared = ParseConfig("base: &b {url: https://a}\napi: *b\n", Format::kYAML);  // an ordinary alias
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ((*shared)["api.url"].text, "https://a");
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites tmpl in place, and root_ copies it before the array goes out of scope.
    char tmpl[] = "/tmp/inittestXXXXXX";
    root_ = ::mkdtemp(tmpl);
    xdg::BaseDirs b;
    b.home = root_ + "/home";
    b.data_home = root_ + "/home/.local/share";
    b.config_home = root_ + "/home/.config";
    // Every XDG and system directory lies inside the temporary tree, so the search never sees real
    // configuration files on the machine.
    b.config_dirs = {root_ + "/etc/xdg"};
    xdg::SetBaseDirsForTesting(b);
    xdg::SystemPaths s;
    s.shared = root_ + "/shared";
    s.log = root_ + "/log";
    s.run = root_ + "/run";
    xdg::SetSystemPathsForTesting(s);
    // A non-root uid by default, so trust checks are off unless a test sets uid 0.
    xdg::SetEuidForTesting(1000);
    // The pipe is non-blocking so that Output's read loop stops once the pipe is drained instead
    // of waiting for more.
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK), 0);
    // Initialize replaces the default logger, so it is saved here and restored in TearDown along
    // with the level and the uid.
    saved_ = logging::Default();
  }
  void TearDown() override {
    logging::SetDefault(saved_);
    logging::StoreLevel(logging::Level::kInfo);
    xdg::SetEuidForTesting(std::nullopt);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    fs::remove_all(root_);
  }
  void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << data;
  }
  // The log file path is built from the suffix under root_/log. An empty suffix becomes ".agent",
  // so the default file is corvane.agent.log.
  base::Status Run(Inputs in, std::map<std::string, std::string> env = {}) {
    Hooks h;
    h.binder = &binder_;
    h.env = MapEnv(env);
    h.logging.stderr_fd = pipe_[1];
    h.logging.log_file = [this](std::string_view suffix) { return root_ + "/log/corvane" + std::string(suffix) + ".log"; };
    if (in.suffix.empty()) in.suffix = ".agent";
    return Initialize(in, h);
  }
  std::string Output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // ANSI colour codes are stripped so tests can match plain text such as "ERR ...". If stripping
    // fails, the raw text is used.
    return logging::StripAnsi(out).value_or(out);
  }
  std::string root_;
  int pipe_[2];
  Binder binder_{MapEnv({})};
  logging::Logger saved_{nullptr};
};

TEST_F(InitTest, MissingNamedFileFails) {
  Inputs in;
  in.config_path = root_ + "/nope.yaml";
  // A named file that is missing fails start-up instead of falling back to the search.
  EXPECT_FALSE(Run(in).has_value());
  EXPECT_NE(Output().find("ERR Config file does not exist err="), std::string::npos);
}

TEST_F(InitTest, NamedFileIsAlwaysYaml) {
  // The ".json" name does not matter: the content is YAML and is parsed as such.
  Write(root_ + "/settings.json", "log-level: debug\n");
  Inputs in;
  in.config_path = root_ + "/settings.json";
  ASSERT_TRUE(Run(in).has_value());
  EXPECT_EQ(binder_.GetString("log-level"), "debug");
  // The same through CORVANE_CONFIG.
  binder_.SetFileValues({});
  ASSERT_TRUE(Run(Inputs{}, {{"CORVANE_CONFIG", root_ + "/settings.json"}}).has_value());
  EXPECT_EQ(binder_.GetString("log-level"), "debug");
}

TEST_F(InitTest, SearchOrderFolderThenExtension) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"home/.config/corvane/corvane.json", R"({"pick":"json"})"}, {"home/.config/corvane/corvane.yaml", "pick: yaml"}},
       {},
       "json"},
      {{{"etc/xdg/corvane/corvane.yaml", "pick: system-yaml"}, {"shared/corvane.json", R"({"pick":"shared"})"}},
       {},
       "system-yaml"},
      {{{"home/.config/corvane/agent.toml", "pick = \"toml\""}, {"home/.config/corvane/corvane.json", R"({"pick":"no"})"}},
       {{"CORVANE_CONFIG_NAME", "agent"}},
       "toml"},
      {{{"shared/corvane.env", "PICK=dotenv"}}, {}, "dotenv"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    // The trees and file values are reset per case so that earlier files cannot win later cases.
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/home");
    fs::remove_all(root_ + "/shared");
    binder_.SetFileValues({});
    for (const auto& [p, d] : c.files) Write(root_ + "/" + p, d);
    ASSERT_TRUE(Run(Inputs{}, c.env).has_value());
    EXPECT_EQ(binder_.GetString("pick"), c.want);
  }
  std::string out = Output();
  // The log shows each XDG folder with "corvane" appended, which matches where the cases put their
  // files.
  EXPECT_NE(out.find("INF XDG config dirs system=[" + root_ + "/etc/xdg/corvane] user=" + root_ +
                     "/home/.config/corvane shared=" + root_ + "/shared"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INF XDG data dir path=" + root_ + "/home/.local/share/corvane"), std::string::npos);
  EXPECT_NE(out.find("INF Version name=corvane version="), std::string::npos);
}

TEST_F(InitTest, UnreadableExtensionEndsStartup) {
  // The ini file in the system folder is found before the shared yaml and has no format, so
  // start-up ends instead of moving on.
  Write(root_ + "/etc/xdg/corvane/corvane.ini", "[a]\nb=c\n");
  Write(root_ + "/shared/corvane.yaml", "pick: yaml\n");
  auto st = Run(Inputs{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unsupported Config Type \"ini\"");
  EXPECT_NE(Output().find("ERR Unable to read config err=\"Unsupported Config Type \\\"ini\\\"\""), std::string::npos);

  fs::remove(root_ + "/etc/xdg/corvane/corvane.ini");
  // Once the ini is gone, a broken json in the user folder comes first and also ends start-up.
  Write(root_ + "/home/.config/corvane/corvane.json", "{broken");
  EXPECT_FALSE(Run(Inputs{}).has_value());
}

TEST_F(InitTest, RootSkipsPlantedFilesAndRefusesUntrustedNamedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file owned by another user";
  // Uid 0 turns on trust checks. The file given to another uid is then skipped during the search
  // but refused when named, since a named file has no fallback.
  xdg::SetEuidForTesting(0);
  Write(root_ + "/shared/corvane.yaml", "pick: planted\n");
  ASSERT_EQ(::chown((root_ + "/shared/corvane.yaml").c_str(), 4242, 4242), 0);
  ASSERT_TRUE(Run(Inputs{}).has_value());
  EXPECT_EQ(binder_.GetString("pick"), "");
  EXPECT_NE(Output().find("WRN Skipping config file that is not trusted path=" + root_ + "/shared/corvane.yaml"),
            std::string::npos);

  Inputs in;
  in.config_path = root_ + "/shared/corvane.yaml";
  EXPECT_FALSE(Run(in).has_value());
  EXPECT_NE(Output().find("ERR Unable to read config path="), std::string::npos);
}

// A configuration file reached through a link is read when the file it leads to passes the
// same checks as any other (for root: the links and the file are root's own or ours, and
// nobody else may write the file).
TEST_F(InitTest, LinkedConfigIsFollowedToATrustedFile) {
  Write(root_ + "/real/cfg.yaml", "pick: linked\n");
  ::chmod((root_ + "/real/cfg.yaml").c_str(), 0644);
  ASSERT_EQ(::symlink((root_ + "/real/cfg.yaml").c_str(), (root_ + "/named.yaml").c_str()), 0);
  Inputs in;
  in.config_path = root_ + "/named.yaml";
  // Under both a normal uid and root, a link owned by the test user to a 0644 file is followed.
  for (uid_t euid : {1000u, 0u}) {
    xdg::SetEuidForTesting(euid);
    binder_.SetFileValues({});
    ASSERT_TRUE(Run(in).has_value()) << euid << ": " << Output();
    EXPECT_EQ(binder_.GetString("pick"), "linked") << euid;
  }
  // Found by the search, through a relative link.
  fs::create_directories(root_ + "/shared");
  // A relative link is resolved from its own folder, so "../real/cfg.yaml" reaches the same file.
  ASSERT_EQ(::symlink("../real/cfg.yaml", (root_ + "/shared/corvane.yaml").c_str()), 0);
  binder_.SetFileValues({});
  ASSERT_TRUE(Run(Inputs{}).has_value()) << Output();
  EXPECT_EQ(binder_.GetString("pick"), "linked");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links and files of another user";
  // A link someone else made, or a file someone else owns, is not followed for root.
  ASSERT_EQ(::lchown((root_ + "/shared/corvane.yaml").c_str(), 4242, 4242), 0);
  binder_.SetFileValues({});
  ASSERT_TRUE(Run(Inputs{}).has_value());
  EXPECT_EQ(binder_.GetString("pick"), "");
  EXPECT_NE(Output().find("WRN Skipping config file that is not trusted"), std::string::npos);
  // Once the target belongs to another uid, the named path through the link is refused too.
  ASSERT_EQ(::chown((root_ + "/real/cfg.yaml").c_str(), 4242, 4242), 0);
  EXPECT_FALSE(Run(in).has_value());
  EXPECT_NE(Output().find("ERR Unable to read config path="), std::string::npos);
}

TEST_F(InitTest, NoLogFileMeansNoFileAtAll) {
  Inputs in;
  in.no_log_file = true;
  ASSERT_TRUE(Run(in).has_value());
  // With no_log_file set, not even an empty log file is created.
  EXPECT_FALSE(fs::exists(root_ + "/log/corvane.agent.log"));
  in.no_log_file = false;
  ASSERT_TRUE(Run(in).has_value());
  EXPECT_TRUE(fs::exists(root_ + "/log/corvane.agent.log"));
}

TEST_F(InitTest, RunsAfterParsingAndBeforeTheCommand) {
  Write(root_ + "/cfg.yaml", "api: https://from-file\n");
  CLI::App app("t");
  std::string level, config, name, api;
  bool no_file = true;
  app.add_option("--log-level", level);
  app.add_option("--config", config);
  app.add_option("--config-name", name);
  app.add_flag("--no-log-file", no_file);
  auto* agent = app.add_subcommand("agent");
  agent->add_option("--api", api);
  std::vector<std::string> order;
  // CLI11 calls parse_complete_callback before the subcommand callback, so Initialize loads the
  // file before the agent reads api.
  app.parse_complete_callback([&] {
    order.push_back("init:" + config);
    ASSERT_TRUE(Run(Inputs{level, no_file, ".agent", config, name}).has_value());
  });
  agent->callback([&] { order.push_back("agent:" + binder_.GetString("api")); });
  binder_.BindFlags(app);
  std::string cfg = root_ + "/cfg.yaml";
  // --config is taken from the parsed command line. The expected order shows the file value
  // reaching the agent through the binder.
  const char* argv[] = {"corvaned", "--no-log-file", "--config", cfg.c_str(), "agent"};
  app.parse(5, const_cast<char**>(argv));
  EXPECT_EQ(order, (std::vector<std::string>{"init:" + cfg, "agent:https://from-file"}));
}

TEST_F(InitTest, CobraInitializerExitsOnConfigError) {
  std::string level, config = root_ + "/missing.yaml", name;
  bool no_file = true;
  auto init = MakeCobraInitializer(&level, ".agent", &config, &name, &no_file);
  // A death test: the closure must exit with status 1 and log the missing-file error to stderr.
  EXPECT_EXIT(init(), ::testing::ExitedWithCode(1), "Config file does not exist");
}

TEST(IsArgsForInfo, Table) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"corvaned", "agent", "--help"}, true}, {{"corvaned", "-h"}, true},  {{"corvaned", "help"}, true},
      {{"corvaned", "--version"}, true},       {{"corvaned", "-v"}, false}, {{"--version"}, false},
      {{"corvaned", "agent"}, false},          {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsArgsForInfo(c.args), c.want);
}

}  // namespace
}  // namespace corvane::initializer
