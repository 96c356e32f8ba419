#include "internal/scanner/broken.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/logging/log.h"

namespace corvane::scanner {

bool BrokenItems::Note(const std::string& user, const std::string& path, const base::Error& err) {
  // The item's identity and time of last change, and the error: any change tells again.
  struct stat st {};
  std::string look = "absent";
  if (::lstat(path.c_str(), &st) == 0) {
    look = fmt::format("{}:{}:{}:{}.{}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_mode);
  }
  look += "|" + err.Message();
  const std::string key = user + "\n" + path;
  {
    std::lock_guard lock(mu_);
    auto it = told_.find(key);
    if (it != told_.end() && it->second == look) return false;
    // Bounded: past the capacity everything may be told once more, which is harmless.
    if (it == told_.end() && told_.size() >= kCapacity) told_.clear();
    told_[key] = look;
  }
  logging::Warn("Skipping an item the scanner cannot read", {{"user", user}, {"path", path}, err});
  return true;
}

std::size_t BrokenItems::Size() const {
  std::lock_guard lock(mu_);
  return told_.size();
}

BrokenItems& SharedBrokenItems() {
  static BrokenItems* items = new BrokenItems();  // lives as long as the process, across sessions
  return *items;
}

}  // namespace corvane::scanner
