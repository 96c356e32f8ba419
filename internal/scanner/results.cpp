/*
 * Fills the per-user findings maps. Each Add method files one entry under user and application,
 * passing paths, names and plugin identifiers through ValidUTF8 first, and reports whether the
 * entry is new from insert's result or the Has check. Forget removes a user from all five maps at
 * once.
 */
#include "internal/scanner/results.h"

#include "internal/scanner/formats/formats.h"

namespace corvane::scanner {

using formats::ValidUTF8;

bool Results::AddProcess(const std::string& user, const std::string& name) {
  // operator[] creates the user's set on first use and an insert follows at once, so no user entry
  // is left empty; .second is false for a name already filed.
  return processes[user].insert(ValidUTF8(name)).second;
}

bool Results::AddInstallPath(const std::string& user, const std::string& app, const std::string& path) {
  return install_paths[user][app].insert(ValidUTF8(path)).second;
}

bool Results::AddPlugin(const std::string& user, const std::string& app, const std::string& id) {
  return plugins[user][app].insert(ValidUTF8(id)).second;
}

bool Results::HasMCP(const std::string& user, const std::string& app, const std::string& key) const {
  // Lookups use find instead of operator[], so checking never creates an empty user or application
  // entry.
  auto u = mcp_servers.find(user);
  if (u == mcp_servers.end()) return false;
  auto a = u->second.find(app);
  return a != u->second.end() && a->second.contains(key);
}

bool Results::AddMCP(const std::string& user, const std::string& app, const std::string& key,
                     backend::AgentDiscoveredMCP server) {
  // A duplicate key leaves the first record in place and returns false.
  if (HasMCP(user, app, key)) return false;
  // Names, commands and arguments come from decoded documents and are valid text already.
  mcp_servers[user][app].emplace(key, std::move(server));
  return true;
}

bool Results::HasSkill(const std::string& user, const std::string& app, const std::string& name) const {
  auto u = skills.find(user);
  if (u == skills.end()) return false;
  auto a = u->second.find(app);
  return a != u->second.end() && a->second.contains(name);
}

bool Results::AddSkill(const std::string& user, const std::string& app, backend::AgentDiscoveredSkill skill) {
  if (HasSkill(user, app, skill.Name)) return false;
  // Only the path is cleaned; the name is used as the key as it stands.
  skill.Path = ValidUTF8(skill.Path);
  // The key is a separate copy of the name, taken before the record is moved into the map.
  std::string name = skill.Name;
  skills[user][app].emplace(std::move(name), std::move(skill));
  return true;
}

// Erasing a user that is absent from a map does nothing, so Forget is fine for unknown users.
void Results::Forget(const std::string& user) {
  processes.erase(user);
  install_paths.erase(user);
  plugins.erase(user);
  mcp_servers.erase(user);
  skills.erase(user);
}

}  // namespace corvane::scanner
