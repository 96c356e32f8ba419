// The build's version values and the texts made from them: the multi-line --version text, the
// "Version" log line and the one-line form shown by the pinger and the client.
#pragma once

#include <string>
#include <string_view>

namespace corvane::version {

struct Build {
  std::string version;          // product version, such as 2.3.0
  std::string tag;              // release tag; "dev" when empty
  std::string numeric_version;  // numeric form, such as 2.3.0500
  std::string sha;              // short source revision
  std::string branch;           // source branch
  std::string date;             // build time as the date command prints it
};

// The values this program was built with (tag already defaulted to "dev").
Build Values();
// Replaces the build values (tests and tools that stamp their own).
void SetForTesting(Build b);

// The operating system and architecture of the build: "linux", "amd64".
std::string_view OS();
std::string_view Arch();
// The compiler that built the program, such as "gcc 12.2.0".
std::string Toolchain();

// name, blank line, "version:\t...", blank line, tag, sha, branch, date, compiler, os, arch.
std::string String(std::string_view name);
// One info record "Version" with name, version, numeric-version, tag, branch and sha.
void Log(std::string_view name);
// "2.3.0 abc1234 (linux/amd64)".
std::string Short();

}  // namespace corvane::version
