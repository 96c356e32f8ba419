// What the kernel says about this process, for benchmarks that report memory, threads and
// descriptors as measured rather than as assumed.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::base::testing {

// A field of /proc/self/status ("VmRSS:" in KiB, "Threads:"), or 0 when missing.
inline long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long value = 0;
  while (in >> k) {
    if (k == key) {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Descriptors open in this process, from /proc/self/fd.
inline long OpenDescriptors() {
  std::error_code ec;
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                                         std::filesystem::directory_iterator()));
}

}  // namespace corvane::base::testing
