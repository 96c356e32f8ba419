// Files written whole or not at all, read without following symbolic links, and the trust
// check for configuration and token files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

const Error& ErrSymlink();        // "refusing to follow symbolic link"
const Error& ErrUntrustedFile();  // "untrusted file"

// Replaces path with data: a temporary file in the same folder is written, synced, given
// `mode` (exactly, whatever the umask) and renamed over path; then the folder is synced. A
// reader sees the old content or the new, never a mix; a symbolic link at path is replaced,
// not followed.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);

// Reads a regular file, refusing a symbolic link as its last component.
Result<std::string> ReadFileNoFollow(std::string_view path, std::size_t max_size = 64 << 20);

// A file is trusted when it is a regular file (not a symbolic link), owned by root or by the
// user running us, and not writable by its group or others.
Status CheckTrustedFile(std::string_view path);
// Opens the file once, checks it as above on the open descriptor and reads it, so the file
// cannot be swapped between the check and the read.
Result<std::string> ReadTrustedFile(std::string_view path, std::size_t max_size = 64 << 20);

// Reads a regular file, following symbolic links.
Result<std::string> ReadFileFollowing(std::string_view path, std::size_t max_size = 64 << 20);
// Configuration a person points at with a link: the links on the way must belong to root or to
// the user running us, and the file they lead to must pass the trust check above (checked on
// the open descriptor when reading).
Result<std::string> ReadTrustedFileFollowing(std::string_view path, std::size_t max_size = 64 << 20);
Status CheckTrustedFileFollowing(std::string_view path);

}  // namespace corvane::base
