/*
 * Opens an address by validating its scheme, then starting an opener program with posix_spawnp,
 * which searches PATH. The address is the program's only argument, and the call waits for the
 * child to end. The exit status is mapped to success or a descriptive error.
 */
#include "platform/browser/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::browser {
namespace {

bool HasWebScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

}  // namespace

base::Status OpenWith(const std::string& program, std::string_view url) {
  if (!HasWebScheme(url)) return base::Fail(base::Errorf("refusing to open '{}': not an http or https address", url));
  // The address travels as one argument; no shell ever sees it.
  std::string arg(url);
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns its error number instead of setting errno, so rc is passed to strerror; a
  // missing program fails here.
  if (rc != 0) return base::Fail(base::Errorf("exec: \"{}\": {}", program, std::strerror(rc)));
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait error ends the call.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Errorf("wait for {}: {}", program, std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  if (WIFEXITED(status)) return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  // A child ended by a signal reports its number; any other end reports 0.
  return base::Fail(base::Errorf("signal: {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

base::Status Open(std::string_view url) { return OpenWith("xdg-open", url); }

}  // namespace corvane::browser
