// Editor extensions and browser extensions.
#include <set>

#include "internal/logging/log.h"
#include "internal/scanner/formats/formats.h"
#include "internal/scanner/profile.h"
#include "pellib/vantry/jsonkeys.h"

namespace corvane::scanner {

namespace jk = pellib::vantry::jsonkeys;
using nlohmann::json;

namespace {

// Aliases are lowercased for matching against lowercased ids. A probe without aliases wants
// nothing: files are still read, but nothing is added to the results.
std::set<std::string> Wanted(const backend::OSProbe& probe) {
  std::set<std::string> out;
  if (probe.Aliases) {
    for (const auto& a : *probe.Aliases) out.insert(ToLower(a));
  }
  return out;
}

// A member that must be an object when present; null counts as absent.
const json* Object(const json& parent, std::string_view key) {
  // Only objects are searched, so a non-object parent reads as having no such member. The throw
  // lets callers gather decoding in one try block and turn it into a failed Result.
  const json* v = parent.is_object() ? jk::Find(parent, key) : nullptr;
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(key) + ": not an object");
  return v;
}

std::string Text(const json& parent, std::string_view key) {
  // An absent key gives an empty string, which callers treat the same as an empty value.
  const json* v = jk::Find(parent, key);
  return v ? jk::String(*v, key) : "";
}

void RequireObject(const json& v, std::string_view what) {
  // null passes, so callers can read null as "nothing here" instead of failing.
  if (!v.is_null() && !v.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(what) + ": not an object");
}

// The files a probe path names: a pattern with "*" is expanded, anything else names one file.
base::Result<std::vector<std::string>> Expand(const Files& files, const std::string& path, std::string_view glob_error) {
  // A path without '*' is returned even if no such file exists; reading it decides later.
  // glob_error receives the path and the glob error.
  if (path.find('*') == std::string::npos) return std::vector<std::string>{path};
  auto matches = files.Glob(path);
  if (!matches) return base::Fail(base::Errorf(fmt::runtime(glob_error), path, matches.error()));
  return matches;
}

}  // namespace

// Example: {"name": "Tool", "publisher": "Brisk"} has no identifier, so it gives "brisk.tool". A
// helper's exception becomes a failed Result carrying its message.
base::Result<std::string> IDEExtensionID(const json& record) {
  try {
    RequireObject(record, "extension");
    if (record.is_null()) return std::string();
    std::string id;
    if (const json* ident = Object(record, "identifier")) id = Text(*ident, "id");
    if (!id.empty()) return ToLower(id);
    std::string publisher = Text(record, "publisher"), name = Text(record, "name");
    if (!publisher.empty() && !name.empty()) return ToLower(publisher + "." + name);
    return std::string();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::vector<std::string>> InstalledExtensionIDs(const json& doc, const std::string& app) {
  std::vector<std::string> out;
  try {
    RequireObject(doc, "preferences");
    if (doc.is_null()) return out;
    // Firefox ids are kept as written here; callers lowercase them before matching.
    if (app == "firefox") {
      const json* addons = jk::Find(doc, "addons");
      if (!addons || addons->is_null()) return out;
      if (!addons->is_array()) throw std::runtime_error("json: cannot unmarshal addons: not an array");
      for (const auto& a : *addons) {
        RequireObject(a, "addons");
        if (a.is_null()) continue;
        if (std::string id = Text(a, "id"); !id.empty()) out.push_back(id);
      }
      return out;
    }
    // For other browsers the ids are the keys of extensions.settings. A missing or null extensions
    // or settings gives an empty list.
    const json* ext = Object(doc, "extensions");
    const json* settings = ext ? Object(*ext, "settings") : nullptr;
    if (!settings) return out;
    for (auto it = settings->begin(); it != settings->end(); ++it) {
      RequireObject(it.value(), "settings");
      if (it.value().is_null()) continue;
      const json* manifest = Object(it.value(), "manifest");
      if (manifest && !Text(*manifest, "name").empty() && !Text(*manifest, "version").empty()) out.push_back(it.key());
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Returns every id decoded, wanted or not; only wanted ones are added to the results. A path that
// will not normalize or glob ends the call with an error, while an unreadable or undecodable file
// goes to Skip and the loop moves on.
base::Result<std::vector<std::string>> ProfileScan::FindVSCodeBasedPlugins(const backend::OSProbe& probe,
                                                                           const std::string& app) {
  const auto wanted = Wanted(probe);
  std::vector<std::string> seen;
  if (!probe.Paths) return seen;
  for (const auto& raw : *probe.Paths) {
    // A failing Pause is checked before each path and each file, and it ends the call with its
    // error.
    if (auto s = env_.Pause(); !s) return base::Fail(s.error());
    auto norm = NormalizePath(raw, files_.Home(), env_.profiles.root);
    if (!norm) return base::Fail(base::Errorf("unable to normalize plugin path '{}' for app '{}': {}", raw, app, norm.error()));
    auto list = Expand(files_, *norm, "unable to glob extensions path '{}': {}");
    if (!list) return base::Fail(list.error());
    for (const auto& file : *list) {
      if (auto s = env_.Pause(); !s) return base::Fail(s.error());
      auto r = files_.ReadFile(file);
      using O = Files::Read::Outcome;
      if (r.outcome == O::kSkip) continue;
      if (r.outcome == O::kStatFailed) {
        Skip(file, base::Errorf("unable to get stat info on file '{}': {}", file, *r.err));
        continue;
      }
      if (r.outcome == O::kReadFailed) {
        Skip(file, base::Errorf("unable to read extensions file '{}': {}", file, *r.err));
        continue;
      }
      // A file named package.json, in any case, is one extension's manifest; any other file must
      // be a list, and a null list gives no records.
      const bool manifest = ToLower(BaseName(file)) == "package.json";
      const char* decode_error = manifest ? "unable to decode extension manifest '{}': {}" : "unable to decode extensions file '{}': {}";
      auto doc = formats::ParseJSON(r.data);
      if (doc && !manifest && !doc->is_array() && !doc->is_null()) doc = base::Fail(base::MakeError("json: cannot unmarshal extensions: not an array"));
      if (!doc) {
        Skip(file, base::Errorf(fmt::runtime(decode_error), file, doc.error()));
        continue;
      }
      std::vector<json> records;
      if (manifest) records.push_back(*doc);
      else if (doc->is_array()) records.assign(doc->begin(), doc->end());
      // The whole file or nothing of it: a file that does not decode says nothing.
      std::vector<std::string> ids;
      std::optional<base::Error> bad;
      // The first bad record stops the loop, and the ids gathered so far are dropped with it.
      for (const auto& rec : records) {
        auto id = IDEExtensionID(rec);
        if (!id) {
          bad = base::Errorf(fmt::runtime(decode_error), file, id.error());
          break;
        }
        if (!id->empty()) ids.push_back(std::move(*id));
      }
      if (bad) {
        Skip(file, *bad);
        continue;
      }
      for (auto& id : ids) {
        // The debug line is written only when AddPlugin reports true.
        if (wanted.contains(id) && results_.AddPlugin(user_, app, id)) {
          logging::Debug("Adding plugin", {{"user", user_}, {"app", app}, {"id", id}});
        }
        seen.push_back(std::move(id));
      }
    }
  }
  return seen;
}

// Works like FindVSCodeBasedPlugins, but ids are lowercased before matching and only a status is
// returned.
base::Status ProfileScan::FindBrowserPlugins(const backend::OSProbe& probe, const std::string& app) {
  const auto wanted = Wanted(probe);
  if (!probe.Paths) return base::Ok();
  for (const auto& raw : *probe.Paths) {
    if (auto s = env_.Pause(); !s) return s;
    auto norm = NormalizePath(raw, files_.Home(), env_.profiles.root);
    if (!norm) return base::Fail(base::Errorf("unable to normalize plugin path '{}' for app '{}': {}", raw, app, norm.error()));
    auto list = Expand(files_, *norm, "unable to glob browser extensions path '{}': {}");
    if (!list) return base::Fail(list.error());
    for (const auto& file : *list) {
      if (auto s = env_.Pause(); !s) return s;
      if (app != "firefox") {
        // Chromium keeps real profiles in "Default" and "Profile N"; others ("System Profile",
        // "Guest Profile") hold no user extensions.
        std::string parent = ToLower(BaseName(DirName(file)));
        // Example: ".../Profile 2/Preferences" is read, while ".../Guest Profile/Preferences" is
        // not, since "guest profile" does not start with "profile ". Firefox files skip this
        // check.
        if (parent != "default" && !parent.starts_with("profile ")) continue;
      }
      auto r = files_.ReadFile(file);
      using O = Files::Read::Outcome;
      if (r.outcome == O::kSkip) continue;
      if (r.outcome == O::kStatFailed) {
        Skip(file, base::Errorf("unable to get stat info for '{}': {}", file, *r.err));
        continue;
      }
      if (r.outcome == O::kReadFailed) {
        Skip(file, base::Errorf("unable to read extensions file '{}': {}", file, *r.err));
        continue;
      }
      auto doc = formats::ParseJSON(r.data);
      if (!doc) {
        Skip(file, base::Errorf("unable to decode extensions file '{}': {}", file, doc.error()));
        continue;
      }
      auto ids = InstalledExtensionIDs(*doc, app);
      if (!ids) {
        Skip(file, base::Errorf("unable to decode extensions file '{}': {}", file, ids.error()));
        continue;
      }
      for (const auto& raw_id : *ids) {
        std::string id = ToLower(raw_id);
        if (wanted.contains(id) && results_.AddPlugin(user_, app, id)) {
          logging::Debug("Adding web extension", {{"user", user_}, {"app", app}, {"id", id}});
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace corvane::scanner
