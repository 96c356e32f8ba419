// What the scanner has found, per user, until a report carries it away.
#pragma once

#include <map>
#include <set>
#include <string>

#include "api/backend/agent_discovered_mcp.h"
#include "api/backend/agent_discovered_skill.h"

namespace corvane::scanner {

using StringSet = std::set<std::string>;
template <class V>
using ByApp = std::map<std::string, V>;

// Keyed first by the lower-cased user name, then by the lower-cased application name. A user's
// entry exists only while it holds something.
struct Results {
  std::map<std::string, StringSet> processes;
  std::map<std::string, ByApp<StringSet>> install_paths;
  std::map<std::string, ByApp<StringSet>> plugins;
  // Under the server name followed by the plugin identifier.
  std::map<std::string, ByApp<std::map<std::string, backend::AgentDiscoveredMCP>>> mcp_servers;
  // Under the skill name.
  std::map<std::string, ByApp<std::map<std::string, backend::AgentDiscoveredSkill>>> skills;

  // Each returns true when the entry is new; a key that is filed already keeps its first record.
  bool AddProcess(const std::string& user, const std::string& name);
  bool AddInstallPath(const std::string& user, const std::string& app, const std::string& path);
  bool AddPlugin(const std::string& user, const std::string& app, const std::string& id);
  bool HasMCP(const std::string& user, const std::string& app, const std::string& key) const;
  bool AddMCP(const std::string& user, const std::string& app, const std::string& key,
              backend::AgentDiscoveredMCP server);
  bool HasSkill(const std::string& user, const std::string& app, const std::string& name) const;
  bool AddSkill(const std::string& user, const std::string& app, backend::AgentDiscoveredSkill skill);

  // Drops everything of the user.
  void Forget(const std::string& user);
};

}  // namespace corvane::scanner
