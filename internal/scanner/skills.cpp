// Skills: folders holding a SKILL.md whose front matter names the skill, and the repository
// the skill file links to.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/logging/log.h"
#include "internal/scanner/formats/formats.h"
#include "internal/scanner/profile.h"
#include "pellib/vantry/jsonkeys.h"

namespace corvane::scanner {

namespace jk = pellib::vantry::jsonkeys;
using nlohmann::json;

namespace {

constexpr std::string_view kGitHub = "github.com";
constexpr std::string_view kGitLab = "gitlab.com";
constexpr std::string_view kBitbucket = "bitbucket.org";
constexpr std::string_view kCodeberg = "codeberg.org";
// SourceHut's git and hg hosts both take the owner/repo form.
constexpr std::array<std::string_view, 2> kSourceHut = {"git.sr.ht", "hg.sr.ht"};

const RE2& RepoPattern() {
  static const RE2 re(
      R"((?i)(\b(?:https?://)?(?:www\.)?(?:github\.com|gitlab\.com|bitbucket\.org|codeberg\.org|git\.sr\.ht|hg\.sr\.ht)/[^\s<>"']+))");
  return re;
}

// The project path is every segment before the first of these words, which lets nested groups
// through; e.g. "g/sub/proj/-/blob/main" keeps "g/sub/proj".
constexpr std::array<std::string_view, 12> kGitLabStops = {"-",       "blob",     "tree",   "raw",
                                                             "commits", "commit",   "tags",   "branches",
                                                             "releases", "issues", "merge_requests", "wikis"};

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The back is always trimmed, the front only when front is true.
std::string_view TrimSet(std::string_view s, std::string_view set, bool front) {
  if (front) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  }
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the digit's value 0 to 15, or -1 for any non-hex character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Url {
  std::string host, path;
};

// A lenient URL reading: scheme, authority and path, the path's escapes decoded. Fails on
// control characters, bad escapes and a port that is not a number, as URL parsers do.
std::optional<Url> ParseUrl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  // Everything up to the last '@' is user information and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port is cut off unless the authority contains ']', where the colons belong to a bracketed
  // IPv6 address; an empty port after the colon passes and is dropped.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  // Query and fragment are discarded.
  std::string_view raw_path = tail.substr(0, tail.find_first_of("?#"));
  Url u{std::string(authority), ""};
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      u.path += raw_path[i];
      continue;
    }
    // An escape needs two hex digits: "%41" decodes to 'A', while a trailing "%4" fails the whole
    // parse. A decoded "%2F" becomes a real '/' that SplitPath later splits on.
    if (i + 2 >= raw_path.size() || Hex(raw_path[i + 1]) < 0 || Hex(raw_path[i + 2]) < 0) return std::nullopt;
    u.path += static_cast<char>(Hex(raw_path[i + 1]) * 16 + Hex(raw_path[i + 2]));
    i += 2;
  }
  return u;
}

// Removes at most one trailing ".git".
std::string WithoutGit(std::string s) {
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

}  // namespace

// Returns the text between the first two lines that are "---" after trimming, e.g. "---\nname:
// a\n---\n" gives "name: a\n"; lines before the first marker are passed over. Only
// newline-terminated lines are examined, so a closing "---" on an unterminated last line yields
// nothing.
std::optional<std::string> GetSkillData(std::string_view text) {
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (true) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      if (pos < text.size()) logging::Debug("no newline");
      return std::nullopt;
    }
    std::string_view line = TrimSpace(text.substr(pos, eol - pos));
    if (line == "---") {
      if (start) return std::string(text.substr(*start, pos - *start));
      start = eol + 1;
    }
    pos = eol + 1;
  }
}

// Everything from the first '@' is cut first, then blank segments are dropped; e.g. "o/r@v1/x"
// gives {"o", "r"}.
std::vector<std::string> SplitPath(std::string_view path) {
  path = path.substr(0, path.find('@'));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = TrimSpace(path.substr(pos, next - pos));
    if (!part.empty()) out.emplace_back(part);
    pos = next + 1;
  }
  return out;
}

std::string FindRepoLink(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, RepoPattern(), &match)) {
    std::string_view m(match.data(), match.size());
    m = TrimSpace(m);
    // Wrapping quotes and brackets are stripped from both ends, then sentence punctuation from the
    // end only.
    m = TrimSet(m, "`<>\"'()[]{}", true);
    m = TrimSet(m, ".,;:!?", false);
    std::string link(m);
    if (link.find("://") == std::string::npos) link = "https://" + link;
    auto url = ParseUrl(link);
    if (!url || url->host.empty()) return "";
    std::string host = ToLower(url->host);
    if (host.starts_with("www.")) host.erase(0, 4);
    std::string_view p = TrimSet(url->path, "/", true);
    if (p.empty()) return "";
    auto parts = SplitPath(p);
    if (parts.size() < 2) return "";
    // A first segment of "user" or "owner" gives no link.
    if (parts[0] == "user" || parts[0] == "owner") return "";
    if (host == kGitHub || host == kBitbucket || host == kCodeberg ||
        std::find(kSourceHut.begin(), kSourceHut.end(), host) != kSourceHut.end()) {
      // Only owner and repository are kept, so deeper views such as tree or blob paths drop away.
      return "https://" + host + "/" + parts[0] + "/" + WithoutGit(parts[1]);
    }
    if (host == kGitLab) {
      std::vector<std::string> taken;
      for (const auto& part : parts) {
        if (std::find(kGitLabStops.begin(), kGitLabStops.end(), part) != kGitLabStops.end()) break;
        taken.push_back(part);
      }
      // Fewer than two segments before a stop word, as in "g/-/x", gives no link.
      if (taken.size() < 2) return "";
      std::string joined;
      for (const auto& t : taken) joined += (joined.empty() ? "" : "/") + t;
      return "https://" + host + "/" + WithoutGit(joined);
    }
  }
  return "";
}

// Builds the set of folders to crawl, then reads every SKILL.md below them and records one skill
// per user, app and name.
base::Status ProfileScan::FindAppSkills(const backend::OSProbe& probe, const std::string& app) {
  std::set<std::string> roots;
  std::vector<std::string> home_relative;
  if (probe.Paths) {
    for (const auto& raw : *probe.Paths) {
      std::string path = raw;
      std::optional<std::string> prefix;
      // A path ending in "*" becomes its folder plus a lowercase name prefix: "~/.x/skills-*"
      // reads "~/.x" and looks for an entry starting "skills-"; with no slash the folder is ".".
      if (path.ends_with("*")) {
        std::replace(path.begin(), path.end(), '\\', '/');
        auto slash = path.rfind('/');
        prefix = ToLower(path.substr(slash == std::string::npos ? 0 : slash + 1));
        prefix->pop_back();
        path = slash == std::string::npos ? "." : path.substr(0, slash);
      }
      std::string slashed = path;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      // Home-relative paths are remembered so the same relative place is also crawled inside each
      // project folder.
      if (slashed.starts_with("~/")) home_relative.push_back(slashed.substr(2));
      auto norm = NormalizePath(path, files_.Home(), env_.profiles.root);
      // A path that cannot be normalized stops the whole probe, not just this path.
      if (!norm) return base::Fail(base::Errorf("unable to normalize skills path '{}' for app '{}': {}", raw, app, norm.error()));
      std::string root = *norm;
      if (prefix) {
        auto entries = files_.ReadDir(root);
        if (!entries) {
          logging::Debug("Unable to read directory for wildcard matching", {{"path", root}, {"match", *prefix}, entries.error()});
          continue;
        }
        if (!*entries) continue;
        // Only the first entry in listing order whose lowercased name has the prefix is used.
        auto it = std::find_if((*entries)->begin(), (*entries)->end(),
                               [&](const Files::Entry& e) { return ToLower(e.name).starts_with(*prefix); });
        if (it == (*entries)->end()) continue;
        root = JoinPath(root, it->name);
      }
      // Roots go into a set, so a folder named twice is crawled once.
      if (!env_.ignore->Ignored(root)) roots.insert(root);
    }
  }
  for (const auto& rel : home_relative) {
    for (const auto& project : project_folders_) roots.insert(JoinPath(project, rel));
  }
  for (const auto& root : roots) {
    // The name is compared case-insensitively, so "Skill.MD" counts too.
    auto found = Walk(root, [](const std::string& base) { return ToLower(base) == "skill.md"; });
    if (!found) {
      Skip(root, base::Errorf("unable to crawl path '{}': {}", root, found.error()));
      continue;
    }
    for (const auto& file : *found) {
      if (env_.ignore->Ignored(file)) continue;
      // Pause is checked before each file; a failing status ends the whole call with that status.
      if (auto s = env_.Pause(); !s) return s;
      auto r = files_.ReadFile(file, root);
      using O = Files::Read::Outcome;
      if (r.outcome == O::kSkip) continue;
      if (r.outcome == O::kStatFailed) {
        Skip(file, base::Errorf("unable to get stat info for '{}': {}", file, *r.err));
        continue;
      }
      if (r.outcome == O::kReadFailed) {
        Skip(file, base::Errorf("unable to read skill file '{}': {}", file, *r.err));
        continue;
      }
      if (r.data.empty()) {
        logging::Debug("Skill file is empty. Ignoring", {{"path", file}});
        // An empty file goes on the ignore list so later passes skip it.
        env_.ignore->Ignore(file, kIgnoreEmpty);
        continue;
      }
      logging::Debug("Attempting to extract skill contents", {{"appName", app}, {"user", user_}, {"path", file}});
      auto front = GetSkillData(r.data);
      // A file without front matter is skipped but not ignored, so it is read again on the next
      // pass.
      if (!front) continue;
      std::string name;
      auto doc = formats::ParseYAML(*front, true);
      try {
        // An empty front matter parses to null and passes with no name; any other non-mapping
        // becomes a decode failure through the catch below.
        if (doc && !doc->is_null() && !doc->is_object()) throw std::runtime_error("front matter is not a mapping");
        if (doc && doc->is_object()) {
          if (const json* n = jk::Find(*doc, "name")) name = jk::String(*n, "name");
          for (std::string_view key : {"description", "repo"}) {
            // The values are discarded; only an exception raised while reading them changes the
            // outcome.
            if (const json* v = jk::Find(*doc, key)) (void)jk::String(*v, key);
          }
        }
      } catch (const std::exception& e) {
        doc = base::Fail(base::MakeError(e.what()));
      }
      if (!doc) {
        logging::Debug("Unable to decode skill file. Ignoring", {{"path", file}, doc.error()});
        // A file that fails to decode is ignored from now on, like an empty one.
        env_.ignore->Ignore(file, kIgnoreEmpty);
        continue;
      }
      if (name.empty()) continue;
      // The link in the text wins over what the front matter says.
      std::string repo = FindRepoLink(r.data);
      // The first skill recorded for a user, app and name wins; later files with the same name are
      // dropped.
      if (results_.HasSkill(user_, app, name)) continue;
      logging::Debug("Adding skill", {{"user", user_}, {"app", app}, {"name", name}, {"repo", repo}});
      backend::AgentDiscoveredSkill skill;
      skill.Name = name;
      skill.Path = file;
      skill.Repo = formats::ValidUTF8(repo);
      results_.AddSkill(user_, app, std::move(skill));
    }
  }
  return base::Ok();
}

}  // namespace corvane::scanner
