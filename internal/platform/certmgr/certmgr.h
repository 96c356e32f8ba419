// Trust in the gateway's signing CA. The client writes the CA's PEM text to its CA file (the
// shared copy the daemon and the user session read, else the one in the data folder) and adds
// each certificate as a trusted root:
//   - to the system store: /usr/local/share/ca-certificates/corvane/<name>.crt and
//     update-ca-certificates, as root (in this process when it is root, else through pkexec
//     and the root program corvane-trust, which polkit's action org.corvane.trust allows);
//   - to the user's NSS database (Chromium; certutil), as the user.
// Removal finds the CA by its common name in both and removes it from both.
//
// The trust step installs from a copy in a folder only the user can write, so nobody can swap
// the file between the check and the install; every CA file is written through a temporary
// file and a rename, never through a link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/truststore/systemstore/systemstore.h"

namespace corvane::certmgr {

inline constexpr std::string_view kInstallMessage =
    "Corvane needs Brantle AI Security certificates installed to operate correctly. You may be asked to install "
    "these certificates next.";

struct Options {
  // Shows a popup and returns once the user dismissed it ("info", "warning" or "error").
  std::function<void(std::string_view severity, std::string_view message)> show_popup;
  // The local CA folder of update-ca-certificates; our certificates go into a "corvane" folder
  // inside it.
  std::string local_ca_dir = "/usr/local/share/ca-certificates";
  std::string update_command = "/usr/sbin/update-ca-certificates";
  // The user's NSS database; empty: $HOME/.pki/nssdb when it exists, else
  // $HOME/.local/share/pki/nssdb (made when missing).
  std::string nss_db;
  std::string certutil = "certutil";
  // How a user who is not root changes the system store: pkexec runs the root program.
  std::string pkexec = "/usr/bin/pkexec";
  std::string trust_helper = systemstore::kHelperPath;
  // Where private copies are made before the install; the data folder's "ca-install" when empty.
  std::string private_dir;
  // Replaces geteuid() (tests).
  std::optional<uid_t> euid;
  // Runs commands (tests record them); base::RunProcess when empty.
  std::function<base::Result<base::ProcessResult>(const base::Context&, const base::ProcessOptions&)> run;
};

class Manager {
 public:
  explicit Manager(Options opts = {});

  // Shows the installation message, writes the CA file and trusts it. With a CA-file override
  // nothing is shown or installed. Failures are logged here and returned.
  base::Status AddTrustedCertificate(const base::Context& ctx, std::string_view api_url, std::string_view ca_text);
  // Writes the CA text to the shared CA file (0644), or to the data folder's CA file (0644) when
  // the shared one cannot be written. Empty text: "" and nothing written.
  base::Result<std::string> CreateCertFile(std::string_view ca_text);
  // Trusts every certificate of the PEM file at path.
  base::Status AddTrustedCertificateFile(const base::Context& ctx, const std::string& path);
  // Removes every trusted certificate with that common name; none is success.
  base::Status RemoveTrustedCertificateFile(const base::Context& ctx, const std::string& common_name);

  // The command that runs the root program for a user who is not root: pkexec and the program,
  // or an error that says what is missing.
  base::Result<std::vector<std::string>> Elevation() const;
  std::string NSSDatabase() const;

 private:
  base::Result<base::ProcessResult> Run(const base::Context& ctx, std::vector<std::string> argv,
                                        std::vector<std::string> extra_env = {}) const;
  // The root program's work ("install <label>" with the CA text, or "remove <name>"): done
  // here for root, else through Elevation().
  base::Result<base::ProcessResult> InStore(const base::Context& ctx, std::vector<std::string> args,
                                            std::string_view input) const;
  base::Status AddToNSS(const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& certs);

  Options opts_;
};

}  // namespace corvane::certmgr
