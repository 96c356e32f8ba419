/*
 * Merges a few boolean or text settings into a YAML configuration file and writes the file back
 * only when something changed. ApplyConfig reads the file without following links and requires a
 * mapping of the accepted shape. It compares each setting with the value already stored, then
 * re-emits the document through Emit so text values keep their quotes. A missing or empty file
 * gets a fresh document holding every setting, except when the only setting is a false force-auth.
 * An existing file keeps its permission bits, and a newly made folder gets mode 0750.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/syserror.h"
#include "clients/internal/subcmd/subcmd.h"
#include "internal/initializer/yamlshape.h"

namespace corvane::clients::subcmd {
namespace {

// Only these six spellings count as booleans here; words like yes or on stay text.
bool IsBoolText(const std::string& s) {
  return s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE";
}

// Only an untagged plain scalar (tag "?") can be a boolean; a quoted "true" carries the "!" tag
// and is text. The first letter decides, so "False" gives false.
std::optional<bool> AsBool(const YAML::Node& n) {
  if (!n.IsScalar() || n.Tag() != "?" || !IsBoolText(n.Scalar())) return std::nullopt;
  return n.Scalar()[0] == 't' || n.Scalar()[0] == 'T';
}

// A text entry: quoted, or plain and not read as another type.
std::optional<std::string> AsText(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  // Quoted scalars carry "!" and explicitly tagged strings carry the standard string tag; both are
  // text whatever they spell.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
  if (n.Tag() != "?") return std::nullopt;
  const std::string& s = n.Scalar();
  if (IsBoolText(s) || s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return std::nullopt;
  // A plain scalar that parses completely as a number is not text. "12" uses all its characters
  // and is rejected; "12abc" stops after 2 of 5 and stays text; "abc" throws and stays text.
  try {
    std::size_t used = 0;
    (void)std::stod(s, &used);
    if (used == s.size()) return std::nullopt;
  } catch (const std::exception&) {
  }
  return s;
}

// Booleans become plain scalars. Strings get the "!" tag, which Emit turns into double quotes.
YAML::Node ValueNode(const SettingValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return YAML::Node(*b);
  YAML::Node n(std::get<std::string>(v));
  n.SetTag("!");  // stays text when written
  return n;
}

// yaml-cpp writes every scalar plain; a text that read as a boolean or a number must keep its
// quotes, or the next reader sees another type.
void Emit(YAML::Emitter& e, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      e << YAML::BeginSeq;
      for (const auto& item : n) Emit(e, item);
      e << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      e << YAML::BeginMap;
      for (const auto& kv : n) {
        e << YAML::Key;
        Emit(e, kv.first);
        e << YAML::Value;
        Emit(e, kv.second);
      }
      e << YAML::EndMap;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") {
        e << YAML::DoubleQuoted << n.Scalar();
      } else if (n.Tag() != "?" && !n.Tag().empty()) {
        e << YAML::VerbatimTag(n.Tag()) << n.Scalar();
      } else {
        e << n.Scalar();
      }
      break;
    // Undefined and null nodes come out as YAML null.
    default:
      e << YAML::Null;
  }
}


}  // namespace

// Returns true when the file was written and false when nothing needed writing.
base::Result<bool> ApplyConfig(const std::string& path, const Settings& settings) {
  namespace fs = std::filesystem;
  // A new file gets 0644; an existing one keeps its own bits, masked to 07777, through the atomic
  // rewrite.
  mode_t mode = 0644;
  YAML::Node doc;
  bool have_map = false;
  struct stat st{};
  // A missing file is not an error: only its folder is prepared, and the empty document leads to
  // the fresh-write branch.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::Errorf("unable to stat config file '{}': {}", path, base::SysError("stat", errno)));
    }
    const std::string folder = fs::path(path).parent_path().string();
    std::error_code ec;
    // A folder that is already there keeps its mode: others may need to read it.
    const bool made = fs::create_directories(folder, ec);
    if (!ec && made) fs::permissions(folder, fs::perms(0750), ec);
    if (ec) {
      return base::Fail(base::Errorf("unable to create config directory '{}': {}", folder, base::MakeError(ec.message())));
    }
  } else {
    mode = st.st_mode & 07777;
    auto data = base::ReadFileNoFollow(path);
    if (!data) return base::Fail(base::Errorf("unable to read config file '{}': {}", path, data.error()));
    // A whitespace-only file counts as empty and takes the same path as a missing file.
    if (data->find_first_not_of(" \t\r\n") != std::string::npos) {
      try {
        doc = YAML::Load(*data);
      } catch (const std::exception& e) {
        return base::Fail(base::Errorf("unable to parse file '{}' to yaml: {}", path, base::MakeError(e.what())));
      }
      if (!doc.IsNull() && !doc.IsMap()) {
        return base::Fail(base::Errorf("unable to parse file '{}' to yaml: {}", path,
                                       base::MakeError("the document is not a mapping")));
      }
      if (auto shape = initializer::CheckYamlShape(doc); !shape) {
        return base::Fail(base::Errorf("unable to parse file '{}' to yaml: {}", path, shape.error()));
      }
      // An empty mapping is treated like no file, so the settings are written fresh.
      have_map = doc.IsMap() && doc.size() > 0;
    }
  }

  YAML::Node out;
  if (have_map) {
    bool changed = false;
    // Reading through a const node: yaml-cpp adds a missing key on a non-const lookup.
    const YAML::Node& read = doc;
    for (const auto& [key, value] : settings) {
      YAML::Node entry = read[key];
      // An existing non-null key is replaced only when its value reads as the setting's type and
      // differs. A value of another type, such as text where a boolean is given, is left alone.
      if (entry.IsDefined() && !entry.IsNull()) {
        if (const bool* b = std::get_if<bool>(&value)) {
          if (auto cur = AsBool(entry); cur && *cur != *b) {
            doc[key] = ValueNode(value);
            changed = true;
          }
        } else if (auto cur = AsText(entry); cur && *cur != std::get<std::string>(value)) {
          doc[key] = ValueNode(value);
          changed = true;
        }
        continue;
      }
      // Missing or null keys are added only for a true boolean or non-empty text, so false or ""
      // never creates an entry.
      const bool* b = std::get_if<bool>(&value);
      const std::string* s = std::get_if<std::string>(&value);
      if ((b && *b) || (s && !s->empty())) {
        doc[key] = ValueNode(value);
        changed = true;
      }
    }
    // driver-enabled is removed whenever present, and that alone is enough to rewrite the file.
    if (read["driver-enabled"].IsDefined()) {
      doc.remove("driver-enabled");
      changed = true;
    }
    if (!changed) return false;
    out = doc;
  } else {
    // With no usable file, a lone false force-auth writes nothing; any other set of settings is
    // written in full, false values included.
    if (settings.size() == 1 && settings.contains("force-auth") && settings.at("force-auth") == SettingValue(false)) {
      return false;
    }
    for (const auto& [key, value] : settings) out[key] = ValueNode(value);
  }

  YAML::Emitter e;
  Emit(e, out);
  if (!e.good()) return base::Fail(base::Errorf("unable to marshal yaml: {}", base::MakeError(e.GetLastError())));
  // The emitter output has no final newline, so one is added.
  std::string text = std::string(e.c_str()) + "\n";
  if (auto w = base::WriteFileAtomic(path, text, mode); !w) {
    return base::Fail(base::Errorf("unable to write config to '{}': {}", path, w.error()));
  }
  return true;
}

}  // namespace corvane::clients::subcmd
