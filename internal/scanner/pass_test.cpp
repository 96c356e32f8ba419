// The pieces of a pass with behaviour of their own, and the pass's failure rules.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/scanner/pass.h"
#include "internal/scanner/profile.h"
#include "internal/scanner/testutil.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Each case runs NormalizePath on a raw probe path with a home and a root. Quotes and blanks
// around the path are stripped, a leading "~/" becomes the home, and backslashes become slashes.
// Dot segments and trailing slashes are cleaned away. A non-empty root is put in front of absolute
// results, but a home that already starts with the root is not prefixed twice.
TEST(PathTest, NormalizeAndClean) {
  struct Case {
    std::string in, home, root, want;
  };
  // A bare "~" and "~ann/x" stay as written, so only the "~/" prefix is expanded. "/../.." stops
  // at "/", while the relative "a/../../b" keeps one leading "..".
  const Case cases[] = {
      {"'~/Applications/Quillo.app'", "/home/Ann", "", "/home/Ann/Applications/Quillo.app"},
      {"\" ~/.quillo//mcp.json/ \"", "/home/ann", "", "/home/ann/.quillo/mcp.json"},
      {" ~/x", "/home/ann", "", "/home/ann/x"},
      {"~", "/home/ann", "", "~"},
      {"~ann/x", "/home/ann", "", "~ann/x"},
      {"C:\\Tools\\x", "/home/ann", "", "C:/Tools/x"},
      {"/opt/./a/../b/", "/home/ann", "", "/opt/b"},
      {"/../..", "/home/ann", "", "/"},
      {"a/../../b", "/home/ann", "", "../b"},
      {"/opt/x", "/t/home/ann", "/t", "/t/opt/x"},
      {"~/x", "/t/home/ann", "/t", "/t/home/ann/x"},
  };
  // ASSERT stops a case whose result is an error before it is dereferenced; the streamed input
  // names the failing case.
  for (const auto& c : cases) {
    auto got = NormalizePath(c.in, c.home, c.root);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Blank input fails with "path is empty", whether bare, quoted, or quoted around a space,
  // instead of cleaning to "."; called alone, CleanPath does map "" to ".".
  for (std::string empty : {"", "''", "' '"}) {
    auto got = NormalizePath(empty, "/h");
    ASSERT_FALSE(got) << empty;
    EXPECT_EQ(got.error().Message(), "path is empty");
  }
  EXPECT_EQ(CleanPath(""), ".");
  // The trailing slash is ignored by BaseName, and the parent of a top-level entry is "/" rather
  // than "".
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
}

// GetSkillData returns the text between the first "---" line and the next one. Other lines may
// come before the markers, and spaces around them are allowed. The closing marker needs its own
// line feed, and empty front matter yields "" rather than nullopt.
TEST(SkillTest, FrontMatter) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"---\nname: a\n---\nbody\n", "name: a\n"},
      {"# Title\n\n---\nname: a\n---\n", "name: a\n"},
      {"  ---  \nname: a\n--- \n", "name: a\n"},
      {"---\nname: a\n---", std::nullopt},  // closing marker without a line feed
      {"---\nname: a\n", std::nullopt},
      {"no markers\n", std::nullopt},
      {"", std::nullopt},
      {"---\n---\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSkillData(c.in), c.want) << c.in;
}

TEST(SkillTest, RepositoryLinks) {
  struct Case {
    std::string text, want;
  };
  // An empty result is expected in several cases: text naming two different repositories, a "-"
  // path part, a single path segment, a look-alike host such as notgithub.com, or a bad percent
  // escape. A valid escape such as "%2D" decodes to "-".
  const Case cases[] = {
      {"see https://github.com/brisk/pdf-tools.git/tree/main", "https://github.com/brisk/pdf-tools"},
      {"<https://gitlab.com/grp/sub/proj/-/blob/main/x>", "https://gitlab.com/grp/sub/proj"},
      {"gitlab.com/grp/proj.git", "https://gitlab.com/grp/proj"},
      {"gitlab.com/grp/-/x", ""},
      {"clone https://github.com/user/repo then https://github.com/real/repo", ""},
      {"HTTPS://WWW.GITHUB.COM/Brisk/PDF", "https://github.com/Brisk/PDF"},
      {"(https://codeberg.org/ann/tool)", "https://codeberg.org/ann/tool"},
      {"at https://codeberg.org/ann/tool.", "https://codeberg.org/ann/tool"},
      {"`git.sr.ht/~ann/tool`", "https://git.sr.ht/~ann/tool"},
      {"bitbucket.org/team/repo@v2", "https://bitbucket.org/team/repo"},
      {"https://github.com/only", ""},
      {"https://github.com/a/b%zz", ""},
      {"https://github.com/a%2Db/c", "https://github.com/a-b/c"},
      {"notgithub.com/a/b", ""},
      {"https://github.com/a/b'quoted", "https://github.com/a/b"},
      {"nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindRepoLink(c.text), c.want) << c.text;
  // Segments are trimmed and blank ones dropped; "c@x/y" ends the list at "c", so nothing after an
  // "@" is kept.
  EXPECT_EQ(SplitPath(" a / b/ /c@x/y"), (std::vector<std::string>{"a", "b", "c"}));
}

// server unwraps DecodeMCPServer without checking, so only documents that decode may appear in
// this table.
TEST(MCPTest, Types) {
  auto server = [](const char* doc) { return *DecodeMCPServer(json::parse(doc)); };
  struct Case {
    const char* doc;
    std::string type;
    bool sure;
  };
  // MCPType reports a type and whether a field backed it. A type, transport url or baseURL makes
  // the server Remote. A "docker" command, podman in env, compose in args, or a container key
  // (even null) makes it Container. "Docker" shows the command match is case-sensitive and still
  // counts as sure. With no telling field, Local is only a guess.
  const Case cases[] = {
      {R"({"type": "SSE"})", "Remote", true},
      {R"({"transport": {"url": "ws://x"}})", "Remote", true},
      {R"({"baseURL": "https://x"})", "Remote", true},
      {R"({"command": "docker", "args": ["run"]})", "Container", true},
      {R"({"command": "Docker"})", "Local", true},
      {R"({"command": "npx", "env": {"RUNTIME": "podman"}})", "Container", true},
      {R"({"args": ["compose", "up"]})", "Container", true},
      {R"({"command": "npx", "args": ["-y", "x"]})", "Local", true},
      {R"({"container": null})", "Container", true},
      {R"({"description": "nothing else"})", "Local", false},
      {"null", "Local", false},
  };
  for (const auto& c : cases) {
    auto [type, sure] = MCPType("s", server(c.doc));
    EXPECT_EQ(type, c.type) << c.doc;
    EXPECT_EQ(sure, c.sure) << c.doc;
  }
  // Wrong JSON types fail decoding instead of being skipped: args as a string, a numeric env
  // value, a numeric command, or a top-level array.
  for (const char* bad : {R"({"args": "x"})", R"({"env": {"A": 1}})", R"({"command": 5})", R"([1])"}) {
    EXPECT_FALSE(DecodeMCPServer(json::parse(bad))) << bad;
  }
}

// names keeps the order of d.servers, so each expected list also checks the order the servers are
// read in.
TEST(MCPTest, Documents) {
  auto names = [](const MCPDocument& d) {
    std::vector<std::string> out;
    for (const auto& [n, s] : d.servers) out.push_back(n);
    return out;
  };
  struct Case {
    std::string path, text;
    std::vector<std::string> want;
    bool bare = false;
  };
  // "mcpServers" is used when it has entries; when it is empty, "servers" is read instead.
  // "mcp.servers" is also read. A my-mcp.json may hold a bare name-to-server map, with comments
  // and trailing commas allowed, and then sets bare; settings.json is never read that way. In YAML
  // lists the first of duplicate names wins and nameless entries are dropped. TOML takes both the
  // mcp_servers and mcpServers tables.
  const Case cases[] = {
      {"a/mcp.json", R"({"mcpServers": {"a": {}}, "servers": {"b": {}}})", {"a"}},
      {"a/mcp.json", R"({"mcpServers": {}, "servers": {"b": {}}})", {"b"}},
      {"a/mcp.json", R"({"mcp": {"servers": {"c": {"command": "x"}}}})", {"c"}},
      {"a/my-mcp.json", R"({"mcpServers": {}})", {}},
      {"a/my-mcp.json", R"(// bare
        {"fs": {"command": "npx",},})", {"fs"}, true},
      {"a/settings.json", R"({"fs": {"command": "npx"}})", {}},
      {"a/x.yaml", "mcpServers:\n  - name: a\n    command: one\n  - name: a\n    command: two\n  - command: nameless\n", {"a"}},
      {"a/x.toml", "[mcp_servers.one]\ncommand = \"a\"\n[mcpServers.two]\nurl = \"https://x\"\n", {"one", "two"}},
      {"a/x.toml", "title = \"no servers\"\n", {}},
      {"a/empty.json", "null", {}},
  };
  for (const auto& c : cases) {
    auto d = DecodeMCPDocument(c.path, c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(names(*d), c.want) << c.text;
    EXPECT_EQ(d->bare, c.bare) << c.text;
  }
  // A YAML list item written as a number comes back as text, so args holds "8080" as a string.
  auto yaml = DecodeMCPDocument("x.yaml", "mcpServers:\n  - name: a\n    command: two\n    args: [--port, 8080]\n");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->servers[0].second.args, (std::vector<std::string>{"--port", "8080"})) << "YAML numbers read as text";

  struct Bad {
    std::string path, text, starts;
  };
  // Every failure names the file. In the bare-looking file, the non-object value of version makes
  // decoding fail with the "JSON file" wording instead of "MCP file". A YAML mcpServers map, where
  // a list is expected, also fails.
  const Bad bad[] = {
      {"p/mcp.json", "{ not json", "unable to decode MCP file 'p/mcp.json': "},
      {"p/mcp.json", "[1, 2]", "unable to decode MCP file 'p/mcp.json': "},
      {"p/mcp.json", R"({"servers": {"a": {"args": 3}}})", "unable to decode MCP file 'p/mcp.json': "},
      {"p/my-mcp.json", R"({"fs": {"command": "x"}, "version": 2})", "unable to decode JSON file 'p/my-mcp.json': "},
      {"p/x.yaml", "mcpServers: {a: b}", "unable to decode MCP file 'p/x.yaml': "},
      {"p/x.toml", "[[[", "unable to decode MCP file 'p/x.toml': "},
  };
  for (const auto& b : bad) {
    auto d = DecodeMCPDocument(b.path, b.text);
    ASSERT_FALSE(d) << b.text;
    // rfind(prefix, 0) can only match at position 0, so comparing it to 0 tests that the message
    // starts with the expected prefix.
    EXPECT_EQ(d.error().Message().rfind(b.starts, 0), 0u) << d.error().Message();
  }
}

// IDEExtensionID prefers identifier.id and falls back to publisher.name, lowercasing either; an
// empty id also falls back. An incomplete or null record gives "". An identifier that is not an
// object is an error, not "".
TEST(PluginTest, EditorAndBrowserRecords) {
  struct Case {
    const char* rec;
    std::string want;
  };
  const Case cases[] = {
      {R"({"identifier": {"id": "Brisk.Helpmate"}, "name": "x", "publisher": "y"})", "brisk.helpmate"},
      {R"({"name": "Tool", "publisher": "Brisk"})", "brisk.tool"},
      {R"({"name": "only"})", ""},
      {R"({"identifier": {"id": ""}, "name": "n", "publisher": "p"})", "p.n"},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(*IDEExtensionID(json::parse(c.rec)), c.want) << c.rec;
  EXPECT_FALSE(IDEExtensionID(json::parse(R"({"identifier": "flat"})")));

  // For Chromium preferences, a settings key counts only when its manifest has both a non-empty
  // name and a non-empty version; addons is not looked at.
  json chrome = json::parse(R"({"extensions": {"settings": {
      "a": {"manifest": {"name": "A", "version": "1"}},
      "b": {"manifest": {"name": "B", "version": ""}},
      "c": {"path": "x"}}},
      "addons": [{"id": "ignored-for-chromium"}]})");
  EXPECT_EQ(*InstalledExtensionIDs(chrome, "chrome"), std::vector<std::string>{"a"});
  // For Firefox, only the addons list is read. Entries with an empty or missing id are dropped,
  // and the Chromium-style settings are ignored.
  json firefox = json::parse(R"({"addons": [{"id": "q@x"}, {"id": ""}, {"type": "theme"}],
      "extensions": {"settings": {"a": {"manifest": {"name": "A", "version": "1"}}}}})");
  EXPECT_EQ(*InstalledExtensionIDs(firefox, "firefox"), std::vector<std::string>{"q@x"});
  // A container of the wrong type, such as addons as an object or settings as an array, makes the
  // call fail rather than return an empty list.
  EXPECT_FALSE(InstalledExtensionIDs(json::parse(R"({"addons": {}})"), "firefox"));
  EXPECT_FALSE(InstalledExtensionIDs(json::parse(R"({"extensions": {"settings": []}})"), "chrome"));
}

TEST(ProcessTest, WhatCounts) {
  processes::Fake f;
  f.Add({.pid = 1, .name = "quillo", .username = "ANN"});
  f.Add({.pid = 2, .name = "Quillo Renderer", .exe = "/Applications/Quillo.app/Contents/Frameworks/x", .username = "ann"});
  f.Add({.pid = 3, .name = "x", .exe = "/home/ann/Applications/My Tool.app/Contents/MacOS/x", .username = "ann"});
  f.Add({.pid = 4, .name = "node", .cmdline = "node /usr/local/bin/Quillo --resume", .username = "ann"});
  f.Add({.pid = 5, .name = "quillo.exe", .username = "ann"});
  f.Add({.pid = 6, .name = "Quillo Helper", .exe = "/opt/Quillo/quillo-helper", .username = "ann"});
  f.Add({.pid = 7, .name = "bash", .exe = "/usr/bin/bash", .username = "ann"});
  f.Add({.pid = 8, .name = "node", .cmdline = "node server.js", .username = "ann"});
  f.Add({.pid = 9, .name = "quillo"});  // owner unknown
  f.Add({.pid = 10, .name = "node", .username = "ann"});  // command line hidden
  f.Add({.pid = 11, .name = "helper", .exe = "C:\\Program Files (x86)\\Quillo\\helper.exe", .username = "ann"});
  // Names in wanted are lowercase. A match can come from the process name, an ".app" bundle folder
  // or an install folder in exe, or a path in the command line. The owner is lowercased, and pid
  // 1's "ANN" becomes "ann".
  std::set<std::string> wanted{"quillo", "quillo.exe", "my tool", "my tool.exe"};
  auto ctx = base::Context::Background();
  using P = std::pair<std::string, std::string>;
  // An empty pair means no match: pid 7 and 8 name nothing wanted, 9 has no owner, 10 hides its
  // command line, and 99 is unknown to the lister. Pid 11 shows a Windows install folder under
  // "Program Files (x86)" being matched.
  const std::pair<int, P> cases[] = {
      {1, {"quillo", "ann"}}, {2, {"quillo", "ann"}}, {3, {"my tool", "ann"}}, {4, {"quillo", "ann"}},
      {5, {"quillo.exe", "ann"}}, {6, {"quillo", "ann"}}, {7, {}}, {8, {}}, {9, {}}, {10, {}},
      {11, {"quillo", "ann"}}, {99, {}},
  };
  for (const auto& [pid, want] : cases) EXPECT_EQ(CheckProcess(ctx, f, pid, wanted), want) << pid;

  // With no names to look for, FindRunningProcesses succeeds without listing at all. A listing
  // failure is wrapped as "unable to get running processes". Names match regardless of case, and
  // pid 5's "quillo.exe" is filed with "quillo".
  auto lister = std::make_shared<processes::Fake>();
  PassEnv env;
  env.processes = lister.get();
  Results r;
  ASSERT_TRUE(FindRunningProcesses(env, r, {}));
  EXPECT_EQ(lister->ListCalls(), 0) << "no Process probes, no listing";
  lister->FailList(base::MakeError("no /proc"));
  auto st = FindRunningProcesses(env, r, {"quillo"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get running processes: no /proc");
  ASSERT_TRUE(FindRunningProcesses(PassEnv{.processes = &f}, r, {"Quillo"}));
  EXPECT_EQ(r.processes["ann"], (StringSet{"quillo"})) << "quillo.exe is filed as quillo";
}

// An IgnoreList entry holds until its lifetime has fully passed: 24h minus one second is still
// ignored, exactly 24h is not. kIgnoreFailed still holds at 24h. Going past kIgnoreCapacity evicts
// the oldest entries and keeps the newest.
TEST(IgnoreListTest, LifetimesAndBatchEviction) {
  base::FakeClock clock;
  IgnoreList list(clock);
  list.Ignore("/a", 24h);
  list.Ignore("/b", kIgnoreFailed);
  clock.Advance(24h - 1s);
  EXPECT_TRUE(list.Ignored("/a"));
  clock.Advance(1s);
  EXPECT_FALSE(list.Ignored("/a")) << "looked at again once the lifetime has run out";
  EXPECT_TRUE(list.Ignored("/b"));
  for (int i = 0; i < 1100; ++i) list.Ignore("/f" + std::to_string(i), 1h);
  EXPECT_LE(list.Size(), kIgnoreCapacity);
  EXPECT_TRUE(list.Ignored("/f1099"));
  EXPECT_FALSE(list.Ignored("/f0"));
}

// A tree of the test's own for the rules of one profile's pass.
class ProfileTest : public ::testing::Test {
 protected:
  // The tree is keyed by process id and wiped first, so leftovers from an earlier run cannot leak
  // in. Setting profiles.root makes probe paths such as "/opt/quillo" resolve inside it, with
  // homes under root/home.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-profile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home/ann";
    fs::create_directories(home_);
    env_.ignore = &ignore_;
    env_.profiles.root = root_.string();
  }
  void TearDown() override { fs::remove_all(root_); }
  // A ProfileScan for "ann" over home_, sharing env_ and results_, so what it finds appears in
  // results_ under "ann".
  ProfileScan Scan() { return ProfileScan(env_, results_, "ann", Files(home_.string(), {}, env_.limits)); }
  // Aliases stays unset, so a plugin probe built here wants no extension until a test sets
  // Aliases.
  static backend::OSProbe Probe(std::string type, std::string app, std::vector<std::string> paths) {
    backend::OSProbe p;
    p.Type = std::move(type);
    p.AssociatedAppName = std::move(app);
    p.Paths = std::move(paths);
    return p;
  }

  fs::path root_, home_;
  base::FakeClock clock_;
  IgnoreList ignore_{clock_};
  PassEnv env_;
  Results results_;
};

// The empty path of the second probe fails the whole pass. The probes before and after it still
// record their install paths, and app names appear lowercased in both the message and the results.
TEST_F(ProfileTest, AFailingProbeDoesNotStopTheOthers) {
  fs::create_directories(root_ / "opt/quillo");
  auto pass = FindInfoForApplications(env_, results_, {Probe("App", "Quillo", {"/opt/quillo"}), Probe("App", "Brisk", {"''"}),
                                                       Probe("App", "Lynx", {"/opt/quillo"})});
  ASSERT_FALSE(pass) << "the failure is still the pass's";
  EXPECT_EQ(pass.error().Message(),
            "unable to find install path for 'brisk': unable to normalize install path '''' for app 'brisk': path is empty");
  EXPECT_TRUE(results_.install_paths["ann"].contains("quillo"));
  EXPECT_TRUE(results_.install_paths["ann"].contains("lynx")) << "probes after the failing one still run";
}

// One account's broken files (a truncated extension list, a folder that is a file, a broken
// workspace record) are passed over: the rest of that profile and every other profile are
// scanned, each broken item is told once until it changes, and nothing of it is reported.
TEST_F(ProfileTest, BrokenFilesOfOneAccountDoNotBlindThePass) {
  // Profile aaa holds three broken items next to a good extension manifest and a good MCP file: a
  // truncated list, a file where a folder is expected, and a workspace record that does not parse.
  fs::path aaa = root_ / "home/aaa";
  testing::Spit(aaa / ".vscode/extensions/extensions.json", R"([{"identifier": {"id": "Quillo.quillo-helper"}}, {"identif)");
  testing::Spit(aaa / ".vscode/extensions/brisk.tool/package.json", R"({"publisher": "Brisk", "name": "Tool"})");
  testing::Spit(aaa / ".config/quillo-plugins", "a file where a folder belongs");
  testing::Spit(aaa / "ws/workspaceStorage/1/workspace.json", "{ broken");
  testing::Spit(aaa / ".quillo/mcp.json", R"({"mcpServers": {"aaafs": {"command": "npx"}}})");
  fs::create_directories(root_ / "opt/quillo");
  testing::Spit(home_ / ".vscode/extensions/extensions.json", R"([{"identifier": {"id": "Quillo.quillo-helper"}}])");
  testing::Spit(home_ / ".quillo/mcp.json", R"({"mcpServers": {"annfs": {"command": "npx"}}})");
  auto ide = Probe("PluginIDE", "Quillo", {"~/.vscode/extensions/extensions.json", "~/.vscode/extensions/*/package.json"});
  ide.Aliases = std::vector<std::string>{"Quillo.quillo-helper", "brisk.tool"};
  const std::vector<backend::OSProbe> probes{
      ide, Probe("MCP", "Quillo", {"~/.config/quillo-plugins", "~/ws/workspaceStorage", "~/.quillo/mcp.json"}),
      Probe("App", "Quillo", {"/opt/quillo"})};
  // broken is shared across the three passes below, which is what lets an unchanged item be told
  // only once.
  BrokenItems broken;
  env_.broken = &broken;
  testing::LogCapture logs;
  ASSERT_TRUE(FindInfoForApplications(env_, results_, probes)) << "broken items are not the pass's failure";

  // The truncated list names quillo.quillo-helper, yet only the manifest's brisk.tool is taken,
  // since a broken file is dropped whole.
  EXPECT_EQ(results_.plugins["aaa"]["quillo"], (StringSet{"brisk.tool"})) << "nothing of the broken list is taken";
  EXPECT_TRUE(results_.mcp_servers["aaa"]["quillo"].contains("aaafs")) << "the rest of the profile is scanned";
  EXPECT_TRUE(results_.install_paths["aaa"].contains("quillo"));
  EXPECT_EQ(results_.plugins["ann"]["quillo"], (StringSet{"quillo.quillo-helper"})) << "later profiles are scanned";
  EXPECT_TRUE(results_.mcp_servers["ann"]["quillo"].contains("annfs"));
  // told counts how often the skip message appears in all the logs captured so far, so its total
  // grows across passes.
  auto told = [&] {
    std::size_t n = 0;
    std::string text = logs.Text();
    for (std::size_t at = 0; (at = text.find("Skipping an item the scanner cannot read", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(told(), 3u) << logs.Text();
  std::string text = logs.Text();
  for (const char* item : {"extensions/extensions.json", "quillo-plugins", "1/workspace.json"}) {
    EXPECT_NE(text.find(item), std::string::npos) << item;
  }

  ASSERT_TRUE(FindInfoForApplications(env_, results_, probes));
  EXPECT_EQ(told(), 3u) << "an unchanged broken item is not told again";
  // Rewriting the list so that one identifier is the number 5 keeps it broken but changes it. It
  // is told a fourth time and still adds nothing.
  testing::Spit(aaa / ".vscode/extensions/extensions.json", R"([{"identifier": {"id": "x"}}, {"identifier": 5}])");
  ASSERT_TRUE(FindInfoForApplications(env_, results_, probes));
  EXPECT_EQ(told(), 4u) << "a changed one is";
  EXPECT_EQ(results_.plugins["aaa"]["quillo"], (StringSet{"brisk.tool"}));
}

// A probe that names a YAML or TOML file reads it with the reader of its ending.
TEST_F(ProfileTest, MCPProbeReadsNamedYamlAndTomlFiles) {
  testing::Spit(home_ / ".quillo/servers.yaml", "mcpServers:\n  - name: yfs\n    command: npx\n");
  testing::Spit(home_ / ".brisk/config.toml", "[mcp_servers.tfs]\ncommand = \"uvx\"\nargs = [\"tool\"]\n");
  auto scan = Scan();
  // Each named file is read by the reader of its ending. The TOML command comes through as
  // written, and a YAML server with only a command is typed Local.
  ASSERT_TRUE(scan.FindAppMCPServers(Probe("MCP", "quillo", {"~/.quillo/servers.yaml", "~/.brisk/config.toml"}), "quillo", {}));
  auto& servers = results_.mcp_servers["ann"]["quillo"];
  ASSERT_TRUE(servers.contains("yfs"));
  ASSERT_TRUE(servers.contains("tfs"));
  EXPECT_EQ(servers.at("tfs").Command, "uvx");
  EXPECT_EQ(servers.at("yfs").Type, "Local");
}

TEST_F(ProfileTest, BrokenMCPFilesAreIgnored) {
  // A file that fails to parse and an empty file matched by the glob are both passed over without
  // failing the call.
  testing::Spit(home_ / ".quillo/mcp.json", "{ broken");
  testing::Spit(home_ / ".quillo/empty/mcp.json", "");
  auto scan = Scan();
  ASSERT_TRUE(scan.FindAppMCPServers(Probe("MCP", "quillo", {"~/.quillo/mcp.json", "~/.quillo/*/mcp.json"}), "quillo", {}));
  EXPECT_TRUE(ignore_.Ignored((home_ / ".quillo/mcp.json").string()));
  EXPECT_TRUE(ignore_.Ignored((home_ / ".quillo/empty/mcp.json").string()));
  // After 25h the empty file's entry has run out while the broken file's still holds, so the two
  // are ignored for different lifetimes.
  clock_.Advance(25h);
  EXPECT_FALSE(ignore_.Ignored((home_ / ".quillo/empty/mcp.json").string())) << "an empty file for a day";
  EXPECT_TRUE(ignore_.Ignored((home_ / ".quillo/mcp.json").string())) << "a broken file for thirty days";
}

TEST_F(ProfileTest, EditorProbeSkipsMalformedListsAndMissingFiles) {
  // A glob that matches nothing and a missing file both give an empty list without error.
  auto ids = Scan().FindVSCodeBasedPlugins(Probe("PluginIDE", "quillo", {"~/nothing/*.json", "~/missing.json"}), "quillo");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // A list file holding an object is skipped and logged with the extensions-file wording, and the
  // call still succeeds with nothing found.
  testing::Spit(home_ / "ext/extensions.json", R"({"not": "a list"})");
  BrokenItems broken;
  env_.broken = &broken;
  testing::LogCapture logs;
  ids = Scan().FindVSCodeBasedPlugins(Probe("PluginIDE", "quillo", {"~/ext/extensions.json"}), "quillo");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_NE(logs.Text().find("unable to decode extensions file '"), std::string::npos) << logs.Text();
}

TEST_F(ProfileTest, WalksStayWithinTheirLimits) {
  // A deep chain of folders and a wide folder: the walk stops at its limits and says so.
  fs::path deep = home_ / "proj";
  // The 40-deep chain puts mcp.json far below max_depth 16, so the walk never reaches it.
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  testing::Spit(deep / "mcp.json", "{}");
  for (int i = 0; i < 50; ++i) testing::Spit(home_ / "wide" / ("f" + std::to_string(i)), "");
  // With max_entries 20 over 50 files, the third callback runs 20 times while 19 files come back,
  // and the cut is logged as "Crawl limit reached".
  Limits limits{.max_depth = 16, .max_entries = 20};
  Files files(home_.string(), {}, limits);
  testing::LogCapture logs;
  auto none = [] { return base::Ok(); };
  auto found = files.Walk((home_ / "proj").string(), [](const std::string&) { return true; }, none);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty()) << "the file below the depth limit is not reached";
  int visits = 0;
  found = files.Walk((home_ / "wide").string(), [](const std::string&) { return true; }, [&] {
    ++visits;
    return base::Ok();
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 19u);
  EXPECT_EQ(visits, 20);
  EXPECT_NE(logs.Text().find("Crawl limit reached"), std::string::npos);
}

}  // namespace
}  // namespace corvane::scanner

namespace corvane::scanner {
namespace {

// A clock that moves a second every time it is read.
class SteppingClock : public base::FakeClock {
 public:
  // Each read moves time on by one second, so the walk budget is used up by the number of clock
  // reads the pass makes rather than by real time.
  TimePoint Now() override {
    Advance(std::chrono::seconds(1));
    return FakeClock::Now();
  }
};

// Collects log lines, and tells whether a lock was free each time a profile's scan was about
// to start, trying it from a thread of its own.
class LockSink final : public logging::Sink {
 public:
  explicit LockSink(std::mutex& mu) : mu_(mu) {}
  // The line is appended under text_mu_. On a profile-start line, mu_ is tried from a new thread,
  // because try_lock on a std::mutex the calling thread already owns is undefined. The join makes
  // got final before it is recorded.
  void WriteLine(std::string_view line) override {
    {
      std::lock_guard lock(text_mu_);
      text_ += std::string(line) + "\n";
    }
    if (line.find("Scanning user profile") == std::string_view::npos) return;
    bool got = false;
    std::thread([&] {
      got = mu_.try_lock();
      if (got) mu_.unlock();
    }).join();
    free_.push_back(got);
  }
  // The lock the pass is given as results_mu; free_ gets one entry per profile start, true when
  // the lock could be taken.
  std::mutex& mu_;
  std::mutex text_mu_;
  std::string text_;
  std::vector<bool> free_;
};

// A home opened as a project is not crawled for ever: once the profile's walk time is spent
// its walks stop, what they found counts, the next profile has time of its own, and the cut is
// reported. The lock on the findings is free between profiles.
TEST(PassLimitTest, WalksStopWhenTheProfileTimeIsSpent) {
  fs::path root = fs::temp_directory_path() / ("corvane-limit-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Each home's workspace record points at that home, so the workspaceStorage probe walks the
  // whole home. .alpha sorts before the 200 files of .big, and .zeta after them.
  for (const char* user : {"aaa", "ann"}) {
    fs::path home = root / "home" / user;
    testing::Spit(home / ".config/Code/User/workspaceStorage/1/workspace.json",
                  R"({"folder": "file://)" + home.string() + R"("})");
    testing::Spit(home / ".alpha/mcp.json", R"({"mcpServers": {"early": {"command": "npx"}}})");
    for (int i = 0; i < 200; ++i) testing::Spit(home / ".big" / ("f" + std::to_string(i)), "");
    testing::Spit(home / ".zeta/mcp.json", R"({"mcpServers": {"late": {"command": "npx"}}})");
  }
  SteppingClock clock;
  IgnoreList ignore;
  BrokenItems broken;
  std::mutex mu;
  PassEnv env;
  env.clock = &clock;
  env.ignore = &ignore;
  env.broken = &broken;
  env.results_mu = &mu;
  env.profiles.root = root.string();
  // A 100-second profile walk budget, used up one second per clock read by SteppingClock.
  env.limits.max_profile_walks = std::chrono::seconds(100);
  Results results;
  backend::OSProbe probe;
  probe.Type = "MCP";
  probe.AssociatedAppName = "quillo";
  probe.Paths = std::vector<std::string>{"~/.config/Code/User/workspaceStorage"};

  auto sink = std::make_shared<LockSink>(mu);
  auto saved = logging::Default();
  auto level = logging::CurrentLevel();
  // The old logger and level are restored before the first ASSERT, so an early return cannot leave
  // the test sink installed for later tests.
  logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(sink, logging::Handler::Options{false, {}})));
  logging::StoreLevel(logging::Level::kDebug);
  auto st = FindInfoForApplications(env, results, {probe});
  logging::SetDefault(saved);
  logging::StoreLevel(level);
  ASSERT_TRUE(st) << st.error().Message();

  auto found = [&](const std::string& user, const std::string& name) {
    for (const auto& [app, servers] : results.mcp_servers[user]) {
      for (const auto& [key, rec] : servers) {
        if (rec.Name == name) return true;
      }
    }
    return false;
  };
  for (const char* user : {"aaa", "ann"}) {
    EXPECT_TRUE(found(user, "early")) << user << ": found before the limit";
    EXPECT_FALSE(found(user, "late")) << user << ": behind the limit";
  }
  // Both profile starts found the findings lock free, so it is not held from one profile into the
  // next.
  EXPECT_EQ(sink->free_, (std::vector<bool>{true, true}));
  const std::string& text = sink->text_;
  // The cut is logged, naming the folder the walk stopped in.
  EXPECT_NE(text.find("Scan time limit reached; folders were crawled in part"), std::string::npos) << text;
  EXPECT_NE(text.find((root / "home/ann/.big").string()), std::string::npos) << "the cut folder is named";
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::scanner
