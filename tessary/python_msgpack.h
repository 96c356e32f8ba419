// Test helper: decodes MessagePack with an independent decoder (Debian's python3-msgpack) and
// gives back what it read as compact JSON; timestamps become [seconds, nanoseconds].
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::tessary::testing {

// Failures come back as text rather than errors, so a test comparing the result against expected
// JSON just sees a mismatch showing what went wrong.
inline std::string DecodeWithPythonMsgpack(const std::vector<uint8_t>& packed) {
  char path[] = "/tmp/corvane_msgpack_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // A short write counts as failure; the descriptor is closed either way.
  bool written = write(fd, packed.data(), packed.size()) == static_cast<ssize_t>(packed.size());
  close(fd);
  if (!written) return "write failed";
  const std::string script =
      "import json, msgpack, sys\n"
      "def conv(v):\n"
      "    if isinstance(v, msgpack.Timestamp): return [v.seconds, v.nanoseconds]\n"
      "    if isinstance(v, dict): return {k: conv(x) for k, x in v.items()}\n"
      "    if isinstance(v, list): return [conv(x) for x in v]\n"
      "    return v\n"
      "d = msgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=False, strict_map_key=True)\n"
      "sys.stdout.write(json.dumps(conv(d), separators=(',', ':'), ensure_ascii=False))\n";
  // Stderr is folded into the output so that a Python traceback shows up in the returned text.
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A non-zero exit status marks the output with "python failed: " ahead of what the script
    // printed.
    if (pclose(p) != 0) out = "python failed: " + out;
  }
  // The file is removed once the script has run, whether or not popen could start it.
  unlink(path);
  return out;
}

}  // namespace corvane::tessary::testing
