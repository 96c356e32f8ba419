/*
 * Builds a log bundle from the files of several folders and sends it on or leaves it on disk. Save
 * is the entry point. CollectFiles lists the candidate files of each folder. Save then opens each
 * file ahead into an OpenedFiles map, switching users with fsuser::RunAs where a user is named,
 * and OpenArchiveFile creates the output descriptor. Create takes over that descriptor and each
 * input descriptor and writes them with libarchive as tar.gz or zip entries, named uniquely by
 * EntryName. When the settings ask for an upload, the finished archive is sent with
 * vantry::UploadLogBundle and then removed.
 */
#include "internal/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>

#include "base/syserror.h"
#include "platform/fsuser/fsuser.h"
#include "internal/logging/log.h"
#include "internal/vantry/records.h"
#include "internal/xdg/xdg.h"

namespace corvane::archive {
namespace {

namespace fs = std::filesystem;

// Picks the libarchive writer setup in Create: a gzip filter over restricted pax, or zip with
// deflate.
enum class Kind { kTarGz, kZip };

// Owns one descriptor and closes it on destruction unless Release handed it on. Copying is deleted
// so that no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Returns the descriptor and leaves -1 behind, so the destructor skips close and the caller
  // becomes the owner.
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Goes through unsigned char so that bytes above 127 never reach tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Falls back to a fixed text when libarchive has no message set.
base::Error ArchiveError(::archive* a) {
  const char* text = archive_error_string(a);
  return base::MakeError(text ? text : "archive error");
}

// The archive file itself: never through a symbolic link at its path, only a regular file
// with no other names (truncating a hard link would empty the file it shares with), and
// handed to its owner before anything is written into it.
base::Result<int> OpenArchiveFile(const std::string& path, std::optional<Owner> owner) {
  auto fail = [&](const base::Error& e) { return base::Fail(base::Errorf("unable to create archive file {}: {}", path, e)); };
  // O_NONBLOCK keeps the open from hanging on a FIFO at the path, and the S_ISREG check then
  // rejects one. O_CREAT comes without O_TRUNC, so nothing is emptied before the checks.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(base::SysError("open " + path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(base::SysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(base::MakeError("not a regular file"));
  if (st.st_nlink > 1) return fail(base::MakeError("the file has other names (hard links)"));
  // Truncation comes only after the type and link checks, so a rejected file keeps its contents.
  if (::ftruncate(fd.get(), 0) != 0) return fail(base::SysError("truncate " + path, errno));
  // Blocking mode is restored for libarchive's writes once the file is known to be regular.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(base::SysError("fcntl " + path, errno));
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return fail(base::SysError("chown " + path, errno));
  return fd.Release();
}

// Copies exactly `size` bytes of in into the current entry: a file that grew meanwhile is cut
// at the size its header announced, one that shrank is filled with zeros.
base::Status CopyEntry(::archive* a, int in, int64_t size) {
  // Each round copies min(left, 64 KiB). For example, size 100000 gives rounds of 65536 and then
  // 34464 bytes.
  std::vector<char> local(64 * 1024);
  int64_t left = size;
  bool eof = false;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(local.size())));
    ssize_t n = 0;
    if (!eof) {
      n = ::read(in, local.data(), want);
      // An interrupted read repeats the round without changing left.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("read", errno));
      if (n == 0) eof = true;
    }
    // Once read has returned 0, no further read is made. For example, a header of 100 bytes over a
    // file now 40 long writes those 40 bytes, then 60 zeros.
    if (eof) {
      std::fill(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(want), '\0');
      n = static_cast<ssize_t>(want);
    }
    // A write shorter than n counts as a failure. A short read only lowers n, and left shrinks by
    // what was written.
    if (archive_write_data(a, local.data(), static_cast<std::size_t>(n)) != n) return base::Fail(ArchiveError(a));
    left -= n;
  }
  return base::Ok();
}

// Input files opened ahead of the archive (with another user's rights), by path; each is taken
// over by the archive when its turn comes, and whatever is left is closed with the map.
struct OpenedFiles {
  std::map<std::string, int> fds;
  ~OpenedFiles() { CloseAll(); }
  void CloseAll() {
    for (auto& [path, fd] : fds) {
      if (fd >= 0) ::close(fd);
    }
    fds.clear();
  }
  // Returns -2 when the path was never opened ahead, which makes Create open it itself. Otherwise
  // it hands over the descriptor and leaves -1, so the destructor skips it and a second Take of
  // the same path gets -1.
  int Take(const std::string& path) {
    auto it = fds.find(path);
    if (it == fds.end()) return -2;
    return std::exchange(it->second, -1);
  }
};

// Takes ownership of out_fd. Writes each file, in order, as the entry folder/EntryName. A file
// that cannot be opened or is not regular is skipped with a warning. A stat, header, copy or
// finish failure stops the loop, and the archive is still closed.
base::Result<std::string> Create(int out_fd, const std::string& path, std::string_view folder,
                                 const std::vector<std::string>& files, Kind kind, OpenedFiles* opened = nullptr) {
  Fd out(out_fd);
  const bool tar = kind == Kind::kTarGz;
  ::archive* a = archive_write_new();
  // Frees the libarchive writer on every return path, including the early ones.
  struct Free {
    ::archive* a;
    ~Free() { archive_write_free(a); }
  } free_archive{a};
  // A last block of 1 byte stops libarchive from padding the final tar record out to full size.
  bool setup = tar ? archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
                         archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK
                   : archive_write_set_format_zip(a) == ARCHIVE_OK && archive_write_zip_set_compression_deflate(a) == ARCHIVE_OK;
  // On this failure, out still owns the descriptor and its destructor closes it.
  if (!setup || archive_write_open_fd(a, out.get()) != ARCHIVE_OK) {
    return base::Fail(base::Errorf("unable to create archive file {}: {}", path, ArchiveError(a)));
  }
  EntryNames taken;
  std::optional<base::Error> failure;
  for (const auto& file : files) {
    // A descriptor opened ahead is used when present. Otherwise the file is opened here with the
    // current process rights.
    int ahead = opened ? opened->Take(file) : -2;
    Fd in(ahead != -2 ? ahead : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
      logging::Warn("Unable to open file. Skipping...", {{"path", file}, base::SysError("open " + file, errno)});
      continue;
    }
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) {
      failure = base::Errorf("unable to get stats on file {}: {}", file, base::SysError("stat " + file, errno));
      break;
    }
    if (!S_ISREG(st.st_mode)) {
      logging::Warn("Unable to open file. Skipping...", {{"path", file}, base::MakeError("not a regular file")});
      continue;
    }
    // The name is taken only after the file passed its checks, so skipped files use up no name.
    const std::string name = EntryName(file, taken);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, (std::string(folder) + "/" + name).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Entries get fixed 0644 permissions and whole-second mtimes. The size comes from fstat, and
    // CopyEntry keeps to it exactly.
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
    int rc = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) {
      failure = tar ? base::Errorf("unable to write tar header for file {}: {}", file, ArchiveError(a))
                    : base::Errorf("unable to create zip header for file {}: {}", file, ArchiveError(a));
      break;
    }
    if (auto st2 = CopyEntry(a, in.get(), st.st_size); !st2) {
      failure = tar ? base::Errorf("unable to copy contents of file {} into tar: {}", file, st2.error())
                    : base::Errorf("unable to copy contents of file {} into zip: {}", file, st2.error());
      break;
    }
    if (archive_write_finish_entry(a) != ARCHIVE_OK) {
      failure = base::Errorf("unable to copy contents of file {} into {}: {}", file, tar ? "tar" : "zip", ArchiveError(a));
      break;
    }
  }
  // The streams are finished on every way out; the gzip trailer and the zip directory are
  // written here, so an archive whose end could not be written is a failure, not a success.
  const bool closed = archive_write_close(a) == ARCHIVE_OK;
  // Read from the writer's error state now, before anything else can change it.
  base::Error close_error = closed ? base::MakeError("") : ArchiveError(a);
  // Release makes this the only close of the output descriptor, so its result can be checked.
  const bool fd_closed = ::close(out.Release()) == 0;
  // Order of precedence: a failure in the loop, then a failed writer close, then a failed
  // descriptor close.
  if (failure) return base::Fail(*failure);
  if (!closed) return base::Fail(base::Errorf("unable to finish archive {}: {}", path, close_error));
  if (!fd_closed) return base::Fail(base::Errorf("unable to finish archive {}: {}", path, base::SysError("close", errno)));
  return path;
}

// Example: "/var/log/./x/" becomes "/var/log/x". The slash loop keeps a lone "/". An empty input
// stays empty so that CollectFiles drops it.
std::string Clean(const std::string& p) {
  if (p.empty()) return "";
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Matches the text from the last dot, case-sensitively: "a.LOG" and "trace.log.1" are not
// collected.
bool Collected(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".log" || ext == ".pac" || ext == ".xml" || ext == ".yaml";
}

// A file of the shared folder, which every user may write to: opened only when it is a regular
// file of root or of ours and no larger than kMaxSharedFileSize; -1 otherwise.
int OpenAgentFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and the S_ISREG check below then returns -1.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    logging::Warn("Unable to open file. Skipping...", {{"path", path}, base::SysError("open " + path, errno)});
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    logging::Warn("Skipping a file of another user in the shared folder", {{"path", path}, {"uid", st.st_uid}});
    return -1;
  }
  if (st.st_size > kMaxSharedFileSize) {
    logging::Warn("Skipping a file too large for a log bundle", {{"path", path}, {"size", st.st_size}});
    return -1;
  }
  return fd.Release();
}

// Only root can hand a file to another user, so otherwise, or with no name, no owner is returned
// and fchown is skipped.
std::optional<Owner> LookUpOwner(const std::string& user) {
  if (user.empty() || ::geteuid() != 0) return std::nullopt;
  struct passwd pw{};
  struct passwd* found = nullptr;
  // The passwd strings must fit in 16384 bytes. A lookup needing more fails and is logged like a
  // missing user.
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    logging::Warn("Unable to find the user to hand the log bundle to", {{"user", user}});
    return std::nullopt;
  }
  return Owner{pw.pw_uid, pw.pw_gid};
}

}  // namespace

// First tries the bare file name. On a clash, prefixes the grandparent folder name, lowercased
// with spaces and dots turned into underscores. If that is taken too, numbers it from 2 before the
// extension. For example, "/a/App One/logs/x.log" with "x.log" taken gives "app_one_x.log", then
// "app_one_x_2.log". names.next keeps the next number for each clashing name.
std::string EntryName(const std::string& file, EntryNames& names) {
  const fs::path p(file);
  std::string name = p.filename().string();
  if (names.taken.contains(name)) {
    std::string above = Lower(p.parent_path().parent_path().filename().string());
    std::replace(above.begin(), above.end(), ' ', '_');
    std::replace(above.begin(), above.end(), '.', '_');
    name = above + "_" + name;
    if (names.taken.contains(name)) {
      auto dot = name.rfind('.');
      const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
      const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
      int& n = names.next.try_emplace(name, 2).first->second;
      std::string candidate;
      do {
        candidate = stem + "_" + std::to_string(n++) + ext;
      } while (names.taken.contains(candidate));
      name = candidate;
    }
  }
  names.taken.insert(name);
  return name;
}

base::Result<std::string> CreateArchiveTarGZ(const std::string& path, std::string_view folder,
                                             const std::vector<std::string>& files, std::optional<Owner> owner) {
  auto out = OpenArchiveFile(path, owner);
  if (!out) return base::Fail(out.error());
  return Create(*out, path, folder, files, Kind::kTarGz);
}

base::Result<std::string> CreateArchiveZIP(const std::string& path, std::string_view folder,
                                           const std::vector<std::string>& files, std::optional<Owner> owner) {
  auto out = OpenArchiveFile(path, owner);
  if (!out) return base::Fail(out.error());
  return Create(*out, path, folder, files, Kind::kZip);
}

// Returns the lowercased last extension, or ".tar.gz" for a ".tar.gz" name. With no extension, it
// appends ".tar.gz" to the caller's path. "logs.TAR.GZ" gives ".tar.gz", "logs.gz" gives ".gz"
// (rejected later in Save), and "bundle" becomes "bundle.tar.gz".
std::string FormatEnding(std::string& path) {
  const std::string base = fs::path(path).filename().string();
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : Lower(base.substr(dot));
  if (ext == ".gz" && Lower(path).ends_with(".tar.gz")) return ".tar.gz";
  if (ext.empty()) {
    path += ".tar.gz";
    return ".tar.gz";
  }
  return ext;
}

// Uses local time in month-day-year order. For example, 5 March 2024 at 09:07:02 gives
// "corvane_logs_03-05-2024_09-07-02.tar.gz".
std::string UploadBundleName(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return fmt::format("corvane_logs_{:02d}-{:02d}-{:04d}_{:02d}-{:02d}-{:02d}.tar.gz", local.tm_mon + 1, local.tm_mday,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

// Folders are cleaned and deduplicated in the order given. The names within each folder are
// sorted, so the output runs in folder order, then name order. A missing folder is skipped
// silently; other errors are warned about.
std::vector<std::string> CollectFiles(const std::vector<std::string>& given) {
  std::vector<std::string> folders;
  for (const auto& f : given) {
    std::string c = Clean(f);
    if (!c.empty() && std::find(folders.begin(), folders.end(), c) == folders.end()) folders.push_back(c);
  }
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        logging::Warn("Unable to read directory. Skipping...",
                      {{"path", folder}, base::SysError("open " + folder, ec.value())});
      }
      continue;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Only regular files: a symbolic link would let whoever owns the folder put any file
      // of the machine into the bundle.
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      std::string name = it->path().filename().string();
      if (Collected(name)) names.push_back(std::move(name));
    }
    // A read error partway through drops every name of this folder, not only the ones after the
    // error.
    if (ec) {
      logging::Warn("Unable to read directory. Skipping...", {{"path", folder}, base::SysError("read " + folder, ec.value())});
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) files.push_back((fs::path(folder) / n).string());
  }
  return files;
}

// Order of work: list the files, open the log folder's files as its user, open the rest as the
// reader, drop what did not open, derive the format and top folder, create and write the archive,
// then upload and remove it when asked.
base::Result<std::string> Save(const base::Context& ctx, const SaveInput& in, ipc::SaveLogsConfiguration& settings) {
  const bool root = ::geteuid() == 0;
  // Only root can switch users, and only when both a folder and its user are given.
  const bool folder_as_user = root && in.log_folder_user && !in.log_folder.empty();
  std::vector<std::string> folders = xdg::ConfigSystemDir();
  // The programs' own logs (the daemon's live in the system log folder).
  folders.push_back(xdg::LogDir());
  folders.push_back(xdg::ConfigHomeDir());
  std::vector<std::string> files = CollectFiles(folders);
  // Keeps files free of duplicates, in first-seen order.
  auto add = [&files](const std::string& f) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  };
  OpenedFiles opened;
  if (folder_as_user) {
    auto id = fsuser::Lookup(*in.log_folder_user);
    if (!id) return base::Fail(base::Errorf("unable to act as the user of the log folder: {}", id.error()));
    // Only the opening runs as that user. The descriptors outlive the switch and are read later by
    // Create.
    auto st = fsuser::RunAs(*id, [&] {
      for (const auto& f : CollectFiles({in.log_folder})) {
        if (std::find(files.begin(), files.end(), f) != files.end()) continue;
        int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          logging::Warn("Unable to open file. Skipping...", {{"path", f}, base::SysError("open " + f, errno)});
          continue;
        }
        opened.fds[f] = fd;
        files.push_back(f);
      }
    });
    if (!st) return base::Fail(base::Errorf("unable to act as the user of the log folder: {}", st.error()));
  } else {
    for (const auto& f : CollectFiles({in.log_folder})) add(f);
  }
  for (const auto& f : in.extra_files) add(f);
  // Shared-folder files are kept apart, opened through OpenAgentFile's owner and size checks, and
  // placed after all the others.
  std::vector<std::string> shared;
  for (const auto& f : CollectFiles({xdg::SharedFolder()})) {
    if (std::find(files.begin(), files.end(), f) == files.end()) shared.push_back(f);
  }
  // Every file is opened before the archive is made: with the reader's rights when a reader is
  // named, so the bundle holds only what they could read themselves.
  auto open_all = [&] {
    for (const auto& f : files) {
      // Files already opened as the log folder's user are not opened again. After CloseAll the map
      // is empty, so they are.
      if (opened.fds.contains(f)) continue;
      int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        logging::Warn("Unable to open file. Skipping...", {{"path", f}, base::SysError("open " + f, errno)});
        continue;
      }
      opened.fds[f] = fd;
    }
    for (const auto& f : shared) {
      if (int fd = OpenAgentFile(f); fd >= 0) opened.fds[f] = fd;
    }
  };
  if (root && in.reader) {
    // What the log folder's user opened is opened again by the reader.
    if (in.reader != in.log_folder_user) opened.CloseAll();
    auto id = fsuser::Lookup(*in.reader);
    if (!id) return base::Fail(base::Errorf("unable to act as the user asking for the logs: {}", id.error()));
    if (auto st = fsuser::RunAs(*id, open_all); !st) {
      return base::Fail(base::Errorf("unable to act as the user asking for the logs: {}", st.error()));
    }
  } else {
    open_all();
  }
  // Any file without a descriptor in the map is dropped, so Create only sees files opened above.
  files.insert(files.end(), shared.begin(), shared.end());
  std::erase_if(files, [&](const std::string& f) { return !opened.fds.contains(f); });
  if (files.empty()) return base::Fail("unable to find log files to save");

  // FormatEnding may append ".tar.gz" to settings.archive_file_path, and path refers to that
  // field, so the bundle is written at the extended path.
  const std::string ending = FormatEnding(settings.archive_file_path);
  const std::string& path = settings.archive_file_path;
  std::string folder = fs::path(path).filename().string();
  // Example: "/tmp/bundle.tgz" gives the top folder "bundle", and "x.tar.gz" gives "x".
  if (folder.ends_with(ending)) folder.resize(folder.size() - ending.size());
  // With nothing left, or only "." or "..", the entries would be absolute or climb out of the
  // folder they are extracted into: the whole file name is the top folder then.
  if (folder.empty() || folder == "." || folder == "..") folder = fs::path(path).filename().string();
  // Checked after the folder is derived. ".tgz" and ".tar.gz" both produce tar.gz.
  if (ending != ".tgz" && ending != ".tar.gz" && ending != ".zip") {
    return base::Fail(fmt::format("unsupported file extension: {}", ending));
  }

  // An archive that stays on disk is the session user's; one that is uploaded is deleted. At a
  // path another user named, it is that user's from the start.
  base::Result<int> out = base::Fail("unreachable");
  if (root && in.archive_user) {
    auto id = fsuser::Lookup(*in.archive_user);
    if (!id) return base::Fail(base::Errorf("unable to create archive file {}: {}", path, id.error()));
    // Created with the archive user's rights, so the file is theirs without any chown.
    auto st = fsuser::RunAs(*id, [&] { out = OpenArchiveFile(path, std::nullopt); });
    if (!st) return base::Fail(base::Errorf("unable to create archive file {}: {}", path, st.error()));
  } else {
    // A bundle that will be uploaded and removed gets no owner. One that stays is handed to the
    // session user when running as root.
    out = OpenArchiveFile(path, settings.upload_logs ? std::nullopt : LookUpOwner(in.username));
  }
  if (!out) return base::Fail(out.error());
  // Create takes over out and every descriptor in opened. Any left untaken are closed by opened's
  // destructor.
  base::Result<std::string> made =
      Create(*out, path, folder, files, ending == ".zip" ? Kind::kZip : Kind::kTarGz, &opened);
  if (!made) return base::Fail(made.error());
  if (!settings.upload_logs) return made;

  // Removes the file only after a successful upload, so a failed upload leaves the bundle on disk.
  auto upload = [&]() -> base::Status {
    const base::HttpClient client(in.tls);
    if (auto st = vantry::UploadLogBundle(ctx, in.username, path, in.hostname, client, in.gateway_url, in.token, in.retry);
        !st) {
      return base::Fail(base::Errorf("unable to upload log bundle '{}': {}", path, st.error()));
    }
    if (::unlink(path.c_str()) != 0) {
      return base::Fail(
          base::Errorf("unable to remove temp log bundle '{}': {}", path, base::SysError("remove " + path, errno)));
    }
    return base::Ok();
  };
  base::Status uploaded = base::Ok();
  if (root && in.archive_user) {
    // The path is the user's to change meanwhile: it is read and removed with their rights too.
    auto id = fsuser::Lookup(*in.archive_user);
    if (!id) return base::Fail(base::Errorf("unable to upload log bundle '{}': {}", path, id.error()));
    if (auto st = fsuser::RunAs(*id, [&] { uploaded = upload(); }); !st) return base::Fail(st.error());
  } else {
    uploaded = upload();
  }
  if (!uploaded) return base::Fail(uploaded.error());
  // An empty string is returned because the bundle no longer exists after the upload.
  return std::string();
}

}  // namespace corvane::archive
