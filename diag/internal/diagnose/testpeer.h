// For tests: Debian's python3 serving HTTP or HTTPS on loopback (testdata/httpspeer.py).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/childprocess.h"

namespace corvane::diag::diagnose::testing {

struct Peer {
  std::unique_ptr<base::testing::ChildProcess> proc;
  int port = 0;
};

// A TLS peer when cert_file is given; the port stays 0 when it did not start.
inline Peer StartPeer(const std::string& cert_file = "", const std::string& key_file = "",
                      const std::string& bind = "127.0.0.1") {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(src ? src : ".") + "/diag/internal/diagnose/testdata/httpspeer.py",
                                   "--bind", bind};
  if (!cert_file.empty()) argv.insert(argv.end(), {"--cert", cert_file, "--key", key_file});
  Peer p{base::testing::ChildProcess::Start(argv)};
  std::string line = p.proc->WaitForLine("LISTENING");
  if (!line.empty()) p.port = std::stoi(line.substr(line.find(' ') + 1));
  return p;
}

}  // namespace corvane::diag::diagnose::testing
