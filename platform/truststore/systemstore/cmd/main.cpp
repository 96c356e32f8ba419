// corvane-trust: adds the agent's CA certificates to the machine's trust store, or removes
// them, and nothing else. It runs as root through pkexec (polkit action org.corvane.trust);
// the paths are fixed and the CA text, read from standard input, must be PEM certificates.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/truststore/systemstore/systemstore.h"

int main(int argc, char** argv) {
  namespace ss = corvane::systemstore;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (::geteuid() != 0) {
    std::fputs("corvane-trust: must run as root (through pkexec)\n", stderr);
    return 1;
  }
  // pkexec hands over a minimal environment; the rebuild gets a plain PATH of its own.
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  std::string input;
  if (!args.empty() && args[0] == "install") {
    char buf[65536];
    for (;;) {
      std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
      input.append(buf, n);
      if (n < sizeof buf || input.size() > ss::kMaxText) break;
    }
  }
  std::string out, err;
  int code = ss::Main(args, input, ss::Paths{}, out, err);
  std::fputs(out.c_str(), stdout);
  if (!err.empty()) std::fprintf(stderr, "corvane-trust: %s", err.c_str());
  return code;
}
