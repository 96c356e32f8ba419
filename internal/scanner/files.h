// How the scanner touches a user's files. Everything it reads is small configuration, so reads
// are capped; folders are walked without following links and within a depth and an entry
// budget; and nothing that resolves into another user's home is looked at, so a link planted
// in one home never makes the scanner read or report another user's files. (The file-system
// identity of the user, taken by the caller, keeps out everything the user may not read.)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::scanner {

struct Limits {
  std::size_t max_file = 1 << 20;      // bytes of one JSON, YAML, TOML or SKILL.md file
  std::size_t max_depth = 16;          // folder levels below a walk's root
  std::size_t max_entries = 50'000;    // entries one walk visits
  // Time all walks of one profile may take together in a pass; once it is spent, walks of
  // that profile stop where they are (what they found so far counts) and the pass goes on.
  std::chrono::milliseconds max_profile_walks = std::chrono::seconds(60);
};

// A walk's visit gives this error to stop the walk early and keep what it found so far.
const base::Error& ErrWalkCut();

// Lexical clean-up of a slash path: repeated separators collapse, "." parts go, ".." removes
// the part before it (and stays at the root of a rooted path), a trailing "/" goes; an empty
// path becomes ".".
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
std::string ToLower(std::string_view s);

// The probe path rules: quotes and blanks trimmed, backslashes turned into "/", a leading "~/"
// joined to the home folder, cleaned. An absolute path that did not come from the home folder
// is put below `root` (empty on a real machine). Fails with "path is empty".
base::Result<std::string> NormalizePath(std::string_view path, std::string_view home, std::string_view root = "");

class Files {
 public:
  enum class Kind { kAbsent, kFile, kFolder };
  struct Entry {
    std::string name;
    bool folder = false;  // a real folder, not a link to one
  };
  struct Read {
    enum class Outcome { kOk, kSkip, kStatFailed, kReadFailed } outcome = Outcome::kSkip;
    std::string data;
    std::optional<base::Error> err;
  };
  // Called at every entry a walk visits (the scanner's pause); an error ends the walk.
  using Visit = std::function<base::Status()>;

  // home: the profile's home; other_homes: every other profile's home, which this profile's
  // scan must not enter.
  Files(std::string home, std::vector<std::string> other_homes, Limits limits);

  // What path names, following links. Missing paths, paths hidden by access rules and paths
  // that resolve into another user's home are absent; other failures are errors.
  base::Result<Kind> Lookup(const std::string& path) const;

  // Reads a small regular file. Skipped without error: missing, access denied, another user's,
  // larger than the limit (logged), not a regular file (a FIFO must not block the scan) and,
  // with a scope, a file that resolves outside the scope folder.
  Read ReadFile(const std::string& path, const std::string& scope = "") const;

  // The folder's entries in name order; nullopt when it is missing, denied or another user's.
  // Other failures (a file named as a folder among them) are errors.
  base::Result<std::optional<std::vector<Entry>>> ReadDir(const std::string& path) const;

  // Every non-folder entry below root whose base name `want` accepts, in walk order (name
  // order, depth first). Links to folders are not followed; entries that are missing or denied
  // are passed over; anything else fails with "unable to get stat info on path '%s': %w".
  // The walk stops descending at the depth limit and stops at the entry limit, with a log line.
  // A visit that fails with ErrWalkCut() ends the walk with what it found so far.
  base::Result<std::vector<std::string>> Walk(const std::string& root,
                                              const std::function<bool(const std::string& base)>& want,
                                              const Visit& visit) const;

  // Expands a glob pattern (*, ? and [...]) in name order; no match is an empty list.
  base::Result<std::vector<std::string>> Glob(const std::string& pattern) const;

  const std::string& Home() const { return home_; }

 private:
  // False when the real path lies in another user's home.
  bool Allowed(const std::string& real) const;

  std::string home_;
  std::vector<std::string> other_homes_;
  Limits limits_;
};

}  // namespace corvane::scanner
