/*
 * Polls the data and stop descriptors together, appends each read to a pending buffer and hands
 * out every complete line at once; a partial line waits for later reads.
 */
#include "base/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::base {

void ReadLines(int fd, int stop_fd, std::size_t max_line, const std::function<void(std::string)>& on_line) {
  std::string pending;
  char buf[512];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor wins even when data is waiting too, and it is never read here.
    if (p[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(std::move(line));
    }
    // Throwing away unfinished bytes past max_line bounds pending to max_line plus one 512-byte
    // read.
    if (pending.size() > max_line) pending.clear();
  }
}

}  // namespace corvane::base
