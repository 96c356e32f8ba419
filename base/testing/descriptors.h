// Test helper: runs the process out of file descriptors, as a server meets it under load, and
// gives them back afterwards.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace corvane::base::testing {

class DescriptorShortage {
 public:
  // Lowers the soft limit close to what is in use and takes every descriptor left but
  // `spare`. Make every descriptor the code under test will need lazily before this.
  explicit DescriptorShortage(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    int probe = ::dup(0);
    if (probe < 0) return;
    ::close(probe);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(probe + 64);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorShortage() { Release(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // True when the shortage is in place.
  bool Active() const { return lowered_ && !taken_.empty(); }
  void Release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
  std::vector<int> taken_;
};

}  // namespace corvane::base::testing
