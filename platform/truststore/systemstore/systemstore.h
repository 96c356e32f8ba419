// The machine's own trust store, as the agent changes it: our CA certificates as files of
// update-ca-certificates' local folder (in a "corvane" folder of their own), then the store
// rebuilt. This runs as root: in the client when it is root, else in the small program
// corvane-trust, which a user runs through pkexec (polkit action org.corvane.trust) and which
// touches nothing but that folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace corvane::systemstore {

// Where the root program is installed; pkexec runs it by this path.
inline constexpr const char* kHelperPath = "/usr/libexec/corvane/corvane-trust";
// The most a CA text may hold, and the most certificates in it.
inline constexpr std::size_t kMaxText = 1 << 20;
inline constexpr std::size_t kMaxCertificates = 16;

struct Paths {
  // update-ca-certificates' local folder; ours is the "corvane" folder inside.
  std::string local_ca_dir = "/usr/local/share/ca-certificates";
  // The store's rebuild; "--fresh" is added after a removal.
  std::vector<std::string> update_command = {"/usr/sbin/update-ca-certificates"};
};

struct Certificate {
  std::string der;
  std::string pem;
  std::string common_name;
};

// The certificates of a CA text that must hold PEM CERTIFICATE blocks and nothing else (white
// space between them aside), each one a certificate that parses, at most kMaxCertificates.
base::Result<std::vector<Certificate>> ParseCAText(std::string_view text);

// Eight hexadecimal digits of the certificate's SHA-256: tells files and nicknames apart.
std::string ShortDigest(std::string_view der);

// A label for file names: 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'.
bool ValidLabel(std::string_view label);

// Writes each certificate of the text as "<label>-<digest>.crt" (0644) into our folder, then
// rebuilds the store. Returns how the rebuild ended (a failed rebuild is a result, not an
// error).
base::Result<base::ProcessResult> Install(const base::Context& ctx, const Paths& paths, std::string_view label,
                                          std::string_view ca_text);
// Removes every certificate file of our folder whose certificate has that common name, then
// rebuilds the store from scratch (so no link to a removed file stays). Nothing to remove:
// nothing is run and the result is empty.
base::Result<base::ProcessResult> Remove(const base::Context& ctx, const Paths& paths, std::string_view common_name);
// The files of our folder whose certificate has that common name.
std::vector<std::string> Find(const Paths& paths, std::string_view common_name);

// The program's command line: "install <label>" with the CA text on standard input, or
// "remove <common name>". Returns the exit status; messages go to err.
int Main(const std::vector<std::string>& args, std::string_view input, const Paths& paths, std::string& out,
         std::string& err);

}  // namespace corvane::systemstore
