// One scan pass over a machine of 50 users with 20 browser profiles each (plus editor
// extensions, MCP files, a workspace project and skills per user): time per pass and the
// process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/scanner/scanner.h"

namespace corvane::scanner {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the machine in a temporary folder named after the process id, clearing any leftover
// first. Each user gets one Preferences file per browser profile, all holding the same 30
// extensions, plus an editor extension list of 40, two MCP files, a workspace pointing at a
// project with 20 source files, and 5 skills; 50 users by 20 profiles make 1000 Preferences files.
fs::path BuildMachine(int users, int profiles) {
  fs::path root = fs::temp_directory_path() / ("corvane-scan-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  nlohmann::json prefs = {{"extensions", {{"settings", nlohmann::json::object()}}}};
  for (int e = 0; e < 30; ++e) {
    // Each key is 31 'a's, a letter cycling through the alphabet, and the index, so e = 2 gives 31
    // 'a's followed by "c2".
    prefs["extensions"]["settings"][std::string(31, 'a') + static_cast<char>('a' + e % 26) + std::to_string(e)] = {
        {"manifest", {{"name", "Extension " + std::to_string(e)}, {"version", "1.0." + std::to_string(e)}}}};
  }
  nlohmann::json exts = nlohmann::json::array();
  for (int e = 0; e < 40; ++e) exts.push_back({{"identifier", {{"id", "publisher" + std::to_string(e) + ".ext"}}}});
  for (int u = 0; u < users; ++u) {
    fs::path home = root / "home" / ("user" + std::to_string(u));
    for (int p = 0; p < profiles; ++p) {
      // Profile 0 is "Default", the rest "Profile 1" to "Profile 19".
      Write(home / ".config/google-chrome" / (p == 0 ? std::string("Default") : "Profile " + std::to_string(p)) /
                "Preferences",
            prefs.dump());
    }
    Write(home / ".vscode/extensions/extensions.json", exts.dump());
    Write(home / ".quillo/mcp.json", R"({"mcpServers": {"fs": {"command": "npx", "args": ["-y", "fs"]}}})");
    // The folder URL points at the user's own work/app, so the workspace leads to a project inside
    // the tree.
    Write(home / ".config/Code/User/workspaceStorage/abc/workspace.json",
          R"({"folder": "file://)" + (home / "work/app").string() + "\"}");
    for (int d = 0; d < 20; ++d) Write(home / "work/app/src" / ("f" + std::to_string(d) + ".js"), "x");
    Write(home / "work/app/tools/mcp-server.json", R"({"servers": {"t": {"url": "https://x"}}})");
    for (int s = 0; s < 5; ++s) {
      Write(home / ".quillo/skills" / ("s" + std::to_string(s)) / "SKILL.md",
            "---\nname: skill" + std::to_string(s) + "\n---\nhttps://github.com/o/r" + std::to_string(s) + "\n");
    }
  }
  return root;
}

std::vector<backend::OSProbe> Probes() {
  auto p = [](std::string type, std::vector<std::string> paths, std::vector<std::string> aliases = {}) {
    backend::OSProbe o;
    o.Type = std::move(type);
    o.AssociatedAppName = "Quillo";
    o.Paths = std::move(paths);
    o.Aliases = std::move(aliases);
    return o;
  };
  // The browser alias equals the key made for e = 2, and "publisher3.ext" the identifier made for
  // e = 3, so each alias names an entry that exists in the files.
  return {p("App", {"/Applications/Quillo.app"}),
          p("PluginIDE", {"~/.vscode/extensions/extensions.json"}, {"publisher3.ext"}),
          p("PluginBrowser", {"~/Library/Application Support/Google/Chrome/*/Preferences"}, {std::string(31, 'a') + "c2"}),
          p("MCP", {"~/.quillo/mcp.json", "~/Library/Application Support/Code/User/workspaceStorage"}),
          p("Skill", {"~/.quillo/skills"})};
}

void BM_ScanPass(benchmark::State& state) {
  fs::path root = BuildMachine(50, 20);
  Options o;
  IgnoreList ignore;
  o.ignore = &ignore;
  o.processes = std::make_shared<processes::Fake>();
  o.profiles.root = root.string();
  // which_path names a folder BuildMachine never creates.
  o.which_path = (root / "usr/bin").string();
  auto s = Scanner::New(Params{}, std::move(o));
  Config cfg{std::nullopt, Probes()};
  // Only this loop is timed; building the tree and taking the snapshot fall outside it.
  for (auto _ : state) s->ScanPass(base::Context::Background(), "user0", cfg);
  auto found = s->Snapshot();
  // Holds the size of the snapshot's plugins map after the last pass.
  state.counters["users_found"] = static_cast<double>(found.plugins.size());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB; it is the peak of the whole
  // process, tree building included.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fs::remove_all(root);
}
// Fixed at 5 iterations, reported in milliseconds.
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace corvane::scanner

BENCHMARK_MAIN();
