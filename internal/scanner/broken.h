// What the scanner could not read and passed over. A file any user may break (a truncated
// extension list, a folder where a file belongs) must not blind the scanner to everything
// else, so such an item is skipped and said once, and again only when it changes: the same
// broken file is not logged at every pass.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace corvane::scanner {

class BrokenItems {
 public:
  // Logs "Skipping an item the scanner cannot read" for the user's path unless the same path
  // was told with the same error and the file has not changed since. Returns whether it logged.
  bool Note(const std::string& user, const std::string& path, const base::Error& err);
  std::size_t Size() const;

 private:
  static constexpr std::size_t kCapacity = 4096;
  mutable std::mutex mu_;
  std::map<std::string, std::string> told_;  // user and path → what the item looked like when told
};

// The list every scanner of the process shares, so a new session does not tell it all again.
BrokenItems& SharedBrokenItems();

}  // namespace corvane::scanner
