// MCP servers: configuration files named by probes, files found by crawling plugin folders,
// and the projects an editor's workspace records point at.
#include <algorithm>

#include "internal/logging/log.h"
#include "internal/scanner/formats/formats.h"
#include "internal/scanner/profile.h"
#include "pellib/vantry/jsonkeys.h"

namespace corvane::scanner {

namespace jk = pellib::vantry::jsonkeys;
using nlohmann::json;

namespace {

constexpr std::string_view kExtractFailed = "Unable to extract MCP servers. Adding to ignore list";

[[noreturn]] void Mismatch(std::string_view key, std::string_view want) {
  throw std::runtime_error("json: cannot unmarshal " + std::string(key) + ": not " + std::string(want));
}

std::string Text(const json& obj, std::string_view key) {
  const json* v = jk::Find(obj, key);
  return v ? jk::String(*v, key) : "";
}

// name → server record, from an object of records (null is an empty map).
std::vector<std::pair<std::string, MCPServer>> ServerMap(const json* v, std::string_view key) {
  std::vector<std::pair<std::string, MCPServer>> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) Mismatch(key, "an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto server = DecodeMCPServer(it.value());
    if (!server) throw std::runtime_error(server.error().Message());
    out.emplace_back(it.key(), std::move(*server));
  }
  return out;
}

std::string Extension(const std::string& path) {
  std::string base = ToLower(BaseName(path));
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

bool HasMeta(const std::string& p) { return p.find_first_of("*?[") != std::string::npos; }

// The endings of MCP configuration files that extraction has a reader for.
bool IsMCPFileName(const std::string& path) {
  const std::string ext = Extension(path);
  return ext == ".json" || ext == ".yaml" || ext == ".toml";
}

}  // namespace

base::Result<MCPServer> DecodeMCPServer(const json& rec) {
  MCPServer s;
  try {
    if (rec.is_null()) return s;
    if (!rec.is_object()) Mismatch("server", "an object");
    s.name = Text(rec, "name");
    s.type = Text(rec, "type");
    s.url = Text(rec, "url");
    // Both spellings are read; either one names an address.
    if (auto it = rec.find("baseUrl"); it != rec.end()) s.base_url_lower = jk::String(*it, "baseUrl");
    if (auto it = rec.find("baseURL"); it != rec.end()) s.base_url_upper = jk::String(*it, "baseURL");
    if (s.base_url_lower.empty() && s.base_url_upper.empty()) s.base_url_lower = Text(rec, "baseurl");
    if (const json* t = jk::Find(rec, "transport"); t && !t->is_null()) {
      if (!t->is_object()) Mismatch("transport", "an object");
      s.transport_url = Text(*t, "url");
    }
    s.command = Text(rec, "command");
    if (const json* a = jk::Find(rec, "args")) s.args = jk::Strings(*a, "args");
    if (const json* e = jk::Find(rec, "env"); e && !e->is_null()) {
      if (!e->is_object()) Mismatch("env", "an object");
      s.has_env = true;
      for (auto it = e->begin(); it != e->end(); ++it) s.env[it.key()] = jk::String(it.value(), "env");
    }
    s.docker = jk::Find(rec, "docker") != nullptr;
    s.docker_compose_file = jk::Find(rec, "dockerComposeFile") != nullptr;
    s.compose = jk::Find(rec, "compose") != nullptr;
    s.container = jk::Find(rec, "container") != nullptr;
    return s;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::pair<std::string, bool> MCPType(const std::string& name, const MCPServer& s) {
  const std::string type = ToLower(s.type);
  if (type == "http" || type == "sse" || type == "websocket" || type == "ws" || !s.url.empty() ||
      !s.base_url_lower.empty() || !s.base_url_upper.empty() || !s.transport_url.empty()) {
    return {"Remote", true};
  }
  if (!s.command.empty() || !s.args.empty()) {
    for (std::string_view word : {"docker", "podman", "colima", "compose"}) {
      bool hit = s.command.find(word) != std::string::npos;
      for (const auto& a : s.args) hit = hit || a.find(word) != std::string::npos;
      for (const auto& [k, v] : s.env) hit = hit || v.find(word) != std::string::npos;
      if (hit) return {"Container", true};
    }
    return {"Local", true};
  }
  if (!s.docker && !s.docker_compose_file && !s.compose && !s.container) {
    logging::Debug("Defaulting MCP server to local", {{"name", name}});
    return {"Local", false};
  }
  return {"Container", true};
}

base::Result<MCPDocument> DecodeMCPDocument(const std::string& path, const std::string& text) {
  const std::string ext = Extension(path);
  MCPDocument doc;
  auto decode_error = [&](const base::Error& e) {
    return base::Fail(base::Errorf("unable to decode MCP file '{}': {}", path, e));
  };
  try {
    if (ext == ".yaml") {
      auto v = formats::ParseYAML(text, true);
      if (!v) return decode_error(v.error());
      if (!v->is_null() && !v->is_object()) Mismatch("document", "a mapping");
      std::map<std::string, MCPServer> by_name;  // a later entry of a name replaces an earlier one
      if (const json* list = v->is_object() ? jk::Find(*v, "mcpServers") : nullptr; list && !list->is_null()) {
        if (!list->is_array()) Mismatch("mcpServers", "a sequence");
        for (const auto& rec : *list) {
          auto s = DecodeMCPServer(rec);
          if (!s) throw std::runtime_error(s.error().Message());
          if (!s->name.empty()) by_name[s->name] = std::move(*s);
        }
      }
      for (auto& [name, s] : by_name) doc.servers.emplace_back(name, std::move(s));
      return doc;
    }
    if (ext == ".toml") {
      // Agents that keep MCP servers in TOML write tables of server tables, under mcp_servers
      // (the common form) or mcpServers.
      auto v = formats::ParseTOML(text);
      if (!v) return decode_error(v.error());
      for (std::string_view key : {"mcp_servers", "mcpServers"}) {
        for (auto& entry : ServerMap(jk::Find(*v, key), key)) doc.servers.push_back(std::move(entry));
      }
      return doc;
    }
    auto v = formats::ParseJSONC(text);
    if (!v) return decode_error(v.error());
    if (!v->is_null() && !v->is_object()) Mismatch("document", "an object");
    if (v->is_null()) return doc;
    const json* mcp_servers = jk::Find(*v, "mcpServers");
    const json* servers = jk::Find(*v, "servers");
    const json* mcp = jk::Find(*v, "mcp");
    auto a = ServerMap(mcp_servers, "mcpServers");
    auto b = ServerMap(servers, "servers");
    std::vector<std::pair<std::string, MCPServer>> c;
    if (mcp && !mcp->is_null()) {
      if (!mcp->is_object()) Mismatch("mcp", "an object");
      c = ServerMap(jk::Find(*mcp, "servers"), "servers");
    }
    if (!a.empty()) doc.servers = std::move(a);
    else if (!b.empty()) doc.servers = std::move(b);
    else if (!c.empty()) doc.servers = std::move(c);
    else if (!mcp_servers && !servers && !mcp && ToLower(BaseName(path)).find("mcp.json") != std::string::npos) {
      // A file that is nothing but its servers.
      try {
        doc.servers = ServerMap(&*v, "document");
        doc.bare = true;
      } catch (const std::exception& e) {
        return base::Fail(base::Errorf("unable to decode JSON file '{}': {}", path, base::MakeError(e.what())));
      }
    }
    return doc;
  } catch (const std::exception& e) {
    return decode_error(base::MakeError(e.what()));
  }
}

base::Status ProfileScan::ExtractMCPServers(const std::string& app, const MCPInfo& info, bool claim) {
  auto r = files_.ReadFile(info.path, info.scope);
  using O = Files::Read::Outcome;
  if (r.outcome == O::kSkip) return base::Ok();
  if (r.outcome == O::kStatFailed) return base::Fail(base::Errorf("unable to get stat info for '{}': {}", info.path, *r.err));
  if (r.outcome == O::kReadFailed) return base::Fail(base::Errorf("unable to read MCP file '{}': {}", info.path, *r.err));
  if (r.data.empty()) {
    logging::Debug("MCP file is empty. Ignoring", {{"path", info.path}});
    env_.ignore->Ignore(info.path, kIgnoreEmpty);
    return base::Ok();
  }
  logging::Debug("Attempting to extract MCP contents",
                 {{"appName", app}, {"user", user_}, {"info.Path", info.path}, {"info.PluginID", info.plugin_id}});
  auto doc = DecodeMCPDocument(info.path, r.data);
  if (!doc) return base::Fail(doc.error());
  std::size_t yielded = 0;
  for (auto& [name, server] : doc->servers) {
    const std::string key = name + info.plugin_id;
    if (results_.HasMCP(user_, app, key)) {
      ++yielded;
      continue;
    }
    auto [type, sure] = MCPType(name, server);
    if (doc->bare && !sure) continue;
    ++yielded;
    backend::AgentDiscoveredMCP rec;
    rec.Name = name;
    rec.PluginID = formats::ValidUTF8(info.plugin_id);
    rec.Command = server.command;
    if (!server.args.empty()) rec.Args = server.args;
    if (!server.env.empty()) rec.Env = server.env;
    rec.Type = type;
    results_.AddMCP(user_, app, key, std::move(rec));
    logging::Debug("Adding MCP server",
                   {{"user", user_}, {"app", app}, {"type", type}, {"name", name}, {"plugin", info.plugin_id}});
  }
  if (claim && app != "unknown" && yielded > 0) claimed_.insert(info.path);
  return base::Ok();
}

base::Result<std::vector<MCPInfo>> ProfileScan::CrawlForMCPFiles(const std::string& folder, const std::string& entry,
                                                                 const std::string& plugin_id) {
  const std::string root = JoinPath(folder, entry);
  std::vector<MCPInfo> out;
  if (auto it = crawl_cache_.find(root); it != crawl_cache_.end()) {
    if (plugin_id.empty()) return out;
    for (auto& cached : it->second) {
      if (cached.plugin_id.empty()) cached.plugin_id = plugin_id;
      out.push_back(MCPInfo{cached.path, plugin_id, cached.scope});
    }
    return out;
  }
  auto candidate = [](const std::string& base) {
    std::string b = ToLower(base);
    bool ext = b.ends_with(".json") || b.ends_with(".toml") || b.ends_with(".yaml");
    bool named = b.find("mcp") != std::string::npos || b.find("server") != std::string::npos ||
                 b.find("assistant") != std::string::npos;
    return ext && named && b.find("example") == std::string::npos;
  };
  auto found = Walk(root, candidate);
  if (!found) return base::Fail(base::Errorf("unable to crawl path '{}': {}", root, found.error()));
  for (const auto& path : *found) {
    if (env_.ignore->Ignored(path)) continue;
    MCPInfo info{path, plugin_id, root};
    crawl_cache_[root].push_back(info);
    if (!plugin_id.empty()) out.push_back(std::move(info));
  }
  return out;
}

base::Result<std::string> ProfileScan::ExtractWorkspacePath(const std::string& file) {
  auto r = files_.ReadFile(file);
  using O = Files::Read::Outcome;
  if (r.outcome == O::kSkip) return std::string();
  if (r.outcome == O::kStatFailed) return base::Fail(base::Errorf("unable to get stat info on file '{}': {}", file, *r.err));
  if (r.outcome == O::kReadFailed) return base::Fail(base::Errorf("unable to read file '{}': {}", file, *r.err));
  auto doc = formats::ParseJSON(r.data);
  std::string folder;
  try {
    if (doc && !doc->is_null() && !doc->is_object()) Mismatch("workspace", "an object");
    if (doc && doc->is_object()) folder = Text(*doc, "folder");
  } catch (const std::exception& e) {
    doc = base::Fail(base::MakeError(e.what()));
  }
  if (!doc) return base::Fail(base::Errorf("unable to decode file '{}': {}", file, doc.error()));
  std::string_view f = folder;
  if (f.starts_with("workspace://")) f.remove_prefix(std::string_view("workspace://").size());
  if (f.starts_with("file://")) f.remove_prefix(std::string_view("file://").size());
  // Remote folders and other URIs leave a relative text; never resolve that against our own
  // working folder.
  if (!f.starts_with("/")) return std::string();
  return std::string(f);
}

base::Status ProfileScan::FindAppMCPServers(const backend::OSProbe& probe, const std::string& app,
                                            const std::vector<std::string>& ide_extensions) {
  std::vector<std::string> mcp_files, folders;
  if (probe.Paths) {
    for (const auto& raw : *probe.Paths) {
      if (auto s = env_.Pause(); !s) return s;
      auto norm = NormalizePath(raw, files_.Home(), env_.profiles.root);
      if (!norm) return base::Fail(base::Errorf("unable to normalize MCP path '{}' for app '{}': {}", raw, app, norm.error()));
      std::vector<std::string> list{*norm};
      if (HasMeta(*norm)) {
        auto g = files_.Glob(*norm);
        if (!g) return base::Fail(base::Errorf("unable to glob MCP path '{}': {}", *norm, g.error()));
        list = std::move(*g);
      }
      // A path that names a configuration file by its ending is read as one, whatever the
      // format; every other path is a folder to look into.
      for (auto& p : list) (IsMCPFileName(p) ? mcp_files : folders).push_back(std::move(p));
    }
  }
  for (const auto& file : mcp_files) {
    if (env_.ignore->Ignored(file)) continue;
    crawl_cache_[DirName(file)].push_back(MCPInfo{file, BaseName(file), ""});
    ExtractOrIgnore(app, MCPInfo{file, "", ""}, kExtractFailed);
  }
  std::vector<std::string> projects;
  for (const auto& folder : folders) {
    if (auto s = env_.Pause(); !s) return s;
    auto kind = files_.Lookup(folder);
    if (!kind) {
      Skip(folder, base::Errorf("unable to get stat info on folder '{}': {}", folder, kind.error()));
      continue;
    }
    if (*kind == Files::Kind::kAbsent) continue;
    auto entries = files_.ReadDir(folder);
    if (!entries) {
      Skip(folder, base::Errorf("unable to read directory '{}': {}", folder, entries.error()));
      continue;
    }
    if (!*entries) continue;
    if (ToLower(BaseName(folder)) == "workspacestorage") {
      for (const auto& e : **entries) {
        if (!e.folder) continue;
        const std::string record = JoinPath(JoinPath(folder, e.name), "workspace.json");
        auto ws = ExtractWorkspacePath(record);
        if (!ws) {
          Skip(record, ws.error());
          continue;
        }
        if (ws->empty()) continue;
        projects.push_back(*ws);
        project_folders_.insert(*ws);
      }
      continue;
    }
    for (const auto& e : **entries) {
      if (!e.folder) continue;
      auto crawled = CrawlForMCPFiles(folder, e.name, ToLower(e.name));
      if (!crawled) {
        Skip(JoinPath(folder, e.name), crawled.error());
        continue;
      }
      for (const auto& info : *crawled) ExtractOrIgnore(app, info, kExtractFailed);
    }
  }
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  const std::string home = CleanPath(files_.Home());
  for (const auto& project : projects) {
    if (auto s = env_.Pause(); !s) return s;
    std::vector<MCPInfo> work;
    const std::string own = JoinPath(JoinPath(project, "." + app), "mcp.json");
    if (!env_.ignore->Ignored(own)) {
      work.push_back(MCPInfo{own, "", ""});
      crawl_cache_[DirName(own)] = {MCPInfo{own, "mcp.json", ""}};
    }
    auto entries = files_.ReadDir(project);
    if (!entries) {
      Skip(project, base::Errorf("unable to read directory '{}': {}", project, entries.error()));
      continue;
    }
    if (!*entries) continue;
    const bool is_home = CleanPath(project) == home;
    for (const auto& e : **entries) {
      if (!e.folder) continue;
      if (ToLower(e.name).starts_with("." + app)) continue;
      std::string_view name = e.name;
      if (is_home) {
        // In the home folder only the hidden folders are tools' folders.
        if (!name.starts_with(".")) continue;
        name.remove_prefix(1);
      }
      std::string word = ToLower(name.substr(0, name.find('-')));
      std::string plugin;
      if (!word.empty()) {
        auto it = std::find_if(ide_extensions.begin(), ide_extensions.end(),
                               [&](const std::string& id) { return id.starts_with(word) || id.ends_with(word); });
        if (it != ide_extensions.end()) plugin = *it;
      }
      auto crawled = CrawlForMCPFiles(project, e.name, plugin);
      if (!crawled) {
        Skip(JoinPath(project, e.name), crawled.error());
        continue;
      }
      work.insert(work.end(), crawled->begin(), crawled->end());
    }
    for (const auto& info : work) ExtractOrIgnore(app, info, kExtractFailed);
  }
  return base::Ok();
}

}  // namespace corvane::scanner
