// One scan pass: the running-process scan and the application pass over every user profile,
// with the probe kinds it dispatches to. Internal to the scanner; the free functions are
// declared for their tests.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/backend/agent_discovered_mcp.h"
#include "api/backend/os_probe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/scanner/broken.h"
#include "internal/scanner/files.h"
#include "internal/scanner/ignorelist.h"
#include "internal/scanner/results.h"
#include "platform/processes/processes.h"
#include "platform/userprofiles/userprofiles.h"

namespace corvane::scanner {

// What every part of a pass shares.
struct PassEnv {
  base::Context ctx = base::Context::Background();
  base::Clock* clock = &base::SystemClock();
  base::Duration throttle{0};
  IgnoreList* ignore = nullptr;
  // Where items that cannot be read are told; the process-wide list when null.
  BrokenItems* broken = nullptr;
  Limits limits;
  // Held for each profile's scan and released between profiles, so a report never waits for a
  // whole pass; none when null.
  std::mutex* results_mu = nullptr;
  userprofiles::Settings profiles;
  processes::Lister* processes = nullptr;
  // PATH for the command-line lookup; nullopt keeps ours.
  std::optional<std::string> which_path;

  // The pause before a probe, path, file, process or project folder; ends early with the
  // context's error.
  base::Status Pause() const;
  // The pause at each entry of a walk: a tenth of the throttle.
  base::Status PauseEntry() const;
};

// Process scan and application pass; both fill `results`. A failure of one probe in one
// profile does not stop the others: the pass goes on with the next probe and profile and
// returns the first failure at its end.
base::Status FindRunningProcesses(const PassEnv& env, Results& results, const std::vector<std::string>& names);
base::Status FindInfoForApplications(const PassEnv& env, Results& results,
                                     const std::vector<backend::OSProbe>& probes);

// ---- pieces with behaviour of their own ----

// The matched program name and the lower-cased owner of a process, both empty when it does
// not count. `wanted` holds the lower-cased names and their ".exe" forms.
std::pair<std::string, std::string> CheckProcess(const base::Context& ctx, processes::Lister& lister, int32_t pid,
                                                 const std::set<std::string>& wanted);

// An editor extension record's identifier (empty when it has none).
base::Result<std::string> IDEExtensionID(const nlohmann::json& record);
// The installed extension identifiers of a browser preference document.
base::Result<std::vector<std::string>> InstalledExtensionIDs(const nlohmann::json& doc, const std::string& app);

// A server record as MCP files write it.
struct MCPServer {
  std::string name, type, url, base_url_lower, base_url_upper, transport_url, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool has_env = false;
  bool docker = false, docker_compose_file = false, compose = false, container = false;
};
base::Result<MCPServer> DecodeMCPServer(const nlohmann::json& record);
// The server's type and whether the record shows it for sure.
std::pair<std::string, bool> MCPType(const std::string& name, const MCPServer& server);
// The servers of an MCP document, by name; `bare` tells that the whole document was read as a
// map of servers, which accepts only servers whose type is sure.
struct MCPDocument {
  std::vector<std::pair<std::string, MCPServer>> servers;
  bool bare = false;
};
// kind: the lower-cased extension of the file (".yaml", ".toml" or anything else for JSON).
base::Result<MCPDocument> DecodeMCPDocument(const std::string& path, const std::string& text);

// The YAML front matter of a skill file; nullopt when it has none.
std::optional<std::string> GetSkillData(std::string_view text);
// The code repository a text links to, as "https://host/owner/name"; empty when none.
std::string FindRepoLink(std::string_view text);
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace corvane::scanner
