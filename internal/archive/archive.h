// Log bundles: one tar.gz or zip archive of the product's log, PAC, XML and YAML files, for
// support. Every archive holds one top folder and the files flat inside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/ipc/messages.h"
#include "internal/vantry/client.h"

namespace corvane::archive {

// Who the finished archive is handed to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes the files into a new archive at path (an existing regular file is truncated; a
// symbolic link or any other kind of file there is refused) under the top folder. Files that
// cannot be opened, or are not regular files, are skipped with a warning; a file is read
// without following a symbolic link, and at most as many bytes as its size when the entry
// began, so a log that keeps growing does not stall the archive. Entry names are the files'
// base names, made unique. Returns path.
base::Result<std::string> CreateArchiveTarGZ(const std::string& path, std::string_view folder,
                                             const std::vector<std::string>& files,
                                             std::optional<Owner> owner = std::nullopt);
base::Result<std::string> CreateArchiveZIP(const std::string& path, std::string_view folder,
                                           const std::vector<std::string>& files,
                                           std::optional<Owner> owner = std::nullopt);

// The entry names given so far in one archive.
struct EntryNames {
  std::unordered_set<std::string> taken;
  // The next number to try for a name that needed one, so that many files of one name do not
  // make the search quadratic.
  std::unordered_map<std::string, int> next;
};

// The entry name of a file: its base name; when that is taken, the folder two levels up,
// lower-cased, spaces and dots as underscores, "_" and the base name; a number before the
// extension when that is taken too.
std::string EntryName(const std::string& file, EntryNames& names);

// The format ending of an archive path (".tar.gz", ".tgz", ".zip", or the lower-cased
// extension as it is), with ".tar.gz" appended to a path that has no extension.
std::string FormatEnding(std::string& path);

struct SaveInput {
  std::string hostname;
  std::string username;    // the session user, lower case
  std::string log_folder;  // the session user's log folder
  // Files written for this bundle (the diagnostic checks' findings), added as they are.
  std::vector<std::string> extra_files;
  std::string gateway_url;
  std::string token;
  base::HttpClientOptions tls;
  vantry::RetryOptions retry;
  // Paths another user named. Run as root, the log folder's files are listed and opened, and
  // the archive is created, with that user's file-system rights, so the bundle never reads or
  // writes where the user could not. Unset: the process's own rights.
  std::optional<uid_t> log_folder_user;
  std::optional<uid_t> archive_user;
  // Run as root, every file is opened with this user's file-system rights, so the bundle holds
  // only what they may read themselves. Unset: the process's own rights.
  std::optional<uid_t> reader;
};

// Files of the shared folder larger than this stay out of a bundle.
inline constexpr int64_t kMaxSharedFileSize = int64_t{64} << 20;

// Collects the files of the product's folders, the given log folder and, of the shared folder
// that every user may write to, the regular files of root or of ours; writes the archive
// named by settings (which may gain ".tar.gz"), and returns its path; or, with upload_logs,
// uploads it to the gateway, deletes it and returns "". An archive that stays is handed to
// the session user.
base::Result<std::string> Save(const base::Context& ctx, const SaveInput& in, ipc::SaveLogsConfiguration& settings);

// The name of the archive uploaded when the diagnostic upload deadline passes, from the local
// time: corvane_logs_12-15-2026_05-10-11.tar.gz.
std::string UploadBundleName(std::chrono::system_clock::time_point t);

// The files Save would collect from the folders, in order.
std::vector<std::string> CollectFiles(const std::vector<std::string>& folders);

}  // namespace corvane::archive
