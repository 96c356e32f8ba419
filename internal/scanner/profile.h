// The work of a pass on one user profile: its working sets and the probe kinds.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/scanner/pass.h"

namespace corvane::scanner {

// An MCP file found for a profile, and the plugin it belongs to when one is known.
struct MCPInfo {
  std::string path;
  std::string plugin_id;
  // The folder a crawl found the file in; the file is read only if it really lies there.
  std::string scope;
};

class ProfileScan {
 public:
  ProfileScan(const PassEnv& env, Results& results, std::string user, Files files);

  // Every probe of the table for this profile, in the order the pass defines. A probe that
  // fails does not stop the others; the first failure is returned at the end.
  base::Status Run(const std::vector<backend::OSProbe>& probes);

  base::Result<bool> FindInstallPaths(const backend::OSProbe& probe, const std::string& app);
  base::Status FindAppByOSMethods();
  base::Result<std::vector<std::string>> FindVSCodeBasedPlugins(const backend::OSProbe& probe, const std::string& app);
  base::Status FindBrowserPlugins(const backend::OSProbe& probe, const std::string& app);
  base::Status FindAppMCPServers(const backend::OSProbe& probe, const std::string& app,
                                 const std::vector<std::string>& ide_extensions);
  // claim: add the file to the claimed set when it yields servers for a named application.
  base::Status ExtractMCPServers(const std::string& app, const MCPInfo& info, bool claim);
  base::Result<std::vector<MCPInfo>> CrawlForMCPFiles(const std::string& folder, const std::string& entry,
                                                      const std::string& plugin_id);
  base::Result<std::string> ExtractWorkspacePath(const std::string& file);
  base::Status FindAppSkills(const backend::OSProbe& probe, const std::string& app);
  void ExtractUnclaimedMCP();

  const std::set<std::string>& ProjectFolders() const { return project_folders_; }
  // The roots whose walks the profile's time limit cut short.
  const std::vector<std::string>& CutWalks() const { return cut_; }

 private:
  // Passes over an item (a file, a folder) that cannot be read, telling it once per change.
  void Skip(const std::string& path, const base::Error& err);
  // The walk below root, cut short once the profile's walk time is spent.
  base::Result<std::vector<std::string>> Walk(const std::string& root,
                                              const std::function<bool(const std::string& base)>& want);
  void RecordInstallPath(const std::string& app, const std::string& path);
  // Extraction failures of MCP files are logged and put on the ignore list.
  void ExtractOrIgnore(const std::string& app, const MCPInfo& info, std::string_view message);

  const PassEnv& env_;
  Results& results_;
  std::string user_;
  Files files_;
  std::map<std::string, std::string> alias_table_;                  // alias → application
  std::map<std::string, std::vector<std::string>> ide_extensions_;  // application → identifiers
  std::map<std::string, std::vector<MCPInfo>> crawl_cache_;         // folder → MCP files
  std::set<std::string> claimed_;
  std::set<std::string> project_folders_;
  base::Clock::TimePoint walk_deadline_;
  std::vector<std::string> cut_;
};

}  // namespace corvane::scanner
