// The file operations of the install steps. They run as root on paths from a signed manifest
// and on the entries of its artifacts: whatever they create belongs to the owner given (root),
// and inside an extracted tree no symbolic link is ever followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

struct archive;

namespace corvane::update {

// Who created files, folders and links belong to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A path cleaned lexically: one separator, no "." elements, ".." removing the element before
// it (dropped at the root of an absolute path, kept at the front of a relative one), no
// trailing "/". Relative paths are cleaned too, so that "corvane/../etc/passwd" cannot pass
// the scope check as a path in the product's folder. An empty path stays empty.
std::string CleanPath(std::string_view path);

// The path with every symbolic link among the folders above its last element resolved, so
// that steps into a folder reached through a link (/bin on Debian 12) work on the real folder.
// Only links that root (or owner) made and nobody else can replace are followed: the link
// must belong to root or owner, and so must the folder holding it, which must not be writable
// by group or others unless it is sticky. Any other link is refused. Folders that do not exist
// yet are kept as written; the last element is never resolved. A relative or empty path is
// returned as given.
base::Result<std::string> ResolveTrustedFolders(const std::string& path, Owner owner);

// The most an artifact may expand to: the content of its entries plus a header block each.
inline constexpr int64_t kMaxExpandedSize = int64_t{256} << 20;

// The path, lower-cased, must contain "corvane" or "pellory".
base::Status CheckPathWithinScope(std::string_view path);

// The folder part of a path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string DirName(std::string_view path);

// Renames, up to 5 attempts 3 s apart on the clock; the context's error when it ends during a
// pause.
base::Status Rename(const base::Context& ctx, base::Clock& clock, const std::string& src, const std::string& dst);

// Copies a regular file (a symbolic link as source or target is refused) into a new target
// with the permission bits of the replaced target, or 0544 without one, owned by owner, and
// flushed to disk.
base::Status CopyFile(const std::string& src, const std::string& dst, const std::optional<struct stat>& replaced,
                      Owner owner);

// Gives the folder (not a link to one) to owner; its content keeps its owners.
base::Status SetDirectoryOwnership(const std::string& dir, Owner owner);

// Makes sure the folder of path exists: when it cannot be read, it is created with every
// missing ancestor (0755), and then handed to owner.
base::Status EnsureParent(const std::string& path, Owner owner);

// One entry of a tar archive.
struct TarEntry {
  std::string name;
  char type = '0';  // the tar type flag: '0' file, '1' hard link, '2' symbolic link, '5' folder ...
  mode_t mode = 0;
  std::string link;  // the link text of a symbolic link
  int64_t size = 0;  // the content's size
};

// Reads a gzip-compressed tar archive held in memory.
class TarReader {
 public:
  ~TarReader();
  // The next entry; nullopt at the end of the archive.
  base::Result<std::optional<TarEntry>> Next();
  // Writes the current entry's content to fd.
  base::Status CopyData(int fd);
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<TarReader>> OpenTarGz(std::string_view bytes);
  TarReader() = default;
  ::archive* a_ = nullptr;
};

// The bytes must be a gzip stream; its header is read at once.
base::Result<std::unique_ptr<TarReader>> OpenTarGz(std::string_view bytes);

// Extracts the archive to target. Single-file mode writes every file or link entry to the
// target itself (the last wins). Folder mode maps the archive's root folder onto the target.
// Entry paths that leave the target, link texts that are absolute or leave it, and paths
// through links are refused; modes keep only their permission bits. An archive whose entries
// come to more than max_expanded bytes (content plus a 512-byte header each) is refused when
// the entry that crosses it is reached.
base::Status DecompressArchiveToPath(TarReader& reader, const std::string& target, bool single_file, Owner owner,
                                     int64_t max_expanded = kMaxExpandedSize);

}  // namespace corvane::update
