/*
 * Changes the machine's trust store by running as root over a folder of our own under the local CA
 * directory. Install checks the label and parses the PEM text into certificates, writes each as
 * "<label>-<digest>.crt", then runs the store's update command. Remove uses Find to collect every
 * file whose certificates include a given common name, deletes them, and rebuilds with --fresh.
 * Main maps the two commands onto these calls and turns their results into exit codes 0, 1 or 2.
 */
#include "platform/truststore/systemstore/systemstore.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "keygrove/keygrove.h"

namespace corvane::systemstore {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOurFolder = "corvane";

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

std::string OurFolder(const Paths& p) { return (fs::path(p.local_ca_dir) / kOurFolder).string(); }

// A rebuild that cannot be started is an error. One that runs and exits nonzero is returned as a
// result, for the caller to report.
base::Result<base::ProcessResult> Rebuild(const base::Context& ctx, const Paths& p, bool fresh) {
  base::ProcessOptions po;
  po.argv = p.update_command;
  if (fresh) po.argv.push_back("--fresh");
  auto r = base::RunProcess(ctx, po);
  if (!r) return base::Fail(base::Wrap(r.error(), "unable to rebuild the trust store"));
  return *r;
}

}  // namespace

base::Result<std::vector<Certificate>> ParseCAText(std::string_view text) {
  // Oversized text is refused before any parsing.
  if (text.size() > kMaxText) return base::Fail(fmt::format("the CA text is larger than {} bytes", kMaxText));
  std::vector<Certificate> out;
  std::string_view rest = TrimLeft(text);
  while (!rest.empty()) {
    // After leading white space, every block must open with the certificate header. Any other
    // text, such as a key block, fails the whole parse.
    if (!rest.starts_with("-----BEGIN CERTIFICATE-----")) return base::Fail("the CA text holds more than certificates");
    auto block = keygrove::DecodePEM(rest);
    if (!block || block->first.type != "CERTIFICATE") return base::Fail("the CA text holds a broken PEM block");
    const auto* p = reinterpret_cast<const unsigned char*>(block->first.bytes.data());
    // d2i_X509 advances p past what it parsed. Comparing p with the block's end rejects a block
    // that has extra bytes after the certificate.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->first.bytes.size()));
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>(block->first.bytes.data()) +
                                 block->first.bytes.size()) {
      if (x != nullptr) X509_free(x);
      return base::Fail("the CA text holds a block that is no certificate");
    }
    keygrove::Certificate c(x, X509_free);
    // The stored PEM is encoded again from the DER, so no header lines or other text from the
    // input are kept.
    out.push_back(Certificate{block->first.bytes, keygrove::EncodePEM({"CERTIFICATE", {}, block->first.bytes}),
                              keygrove::CommonName(c)});
    // The check follows the append, so a text with a 17th certificate fails as soon as that
    // certificate has parsed.
    if (out.size() > kMaxCertificates) return base::Fail(fmt::format("the CA text holds more than {} certificates", kMaxCertificates));
    rest = TrimLeft(block->second);
  }
  // Text that is empty or only white space fails here.
  if (out.empty()) return base::Fail("the CA text holds no certificate");
  return out;
}

std::string ShortDigest(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // The first 4 digest bytes give 8 hexadecimal digits.
  for (unsigned int i = 0; i < 4 && i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool ValidLabel(std::string_view label) {
  // Only letters, digits, '.', '_' and '-' pass. A label can therefore never add a folder level or
  // start a hidden file name; "ca-1" passes, ".x" and "a/b" fail.
  if (label.empty() || label.size() > 64 || label.front() == '.') return false;
  for (char c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

base::Result<base::ProcessResult> Install(const base::Context& ctx, const Paths& paths, std::string_view label,
                                          std::string_view ca_text) {
  if (!ValidLabel(label)) return base::Fail(fmt::format("invalid label \"{}\"", label));
  auto certs = ParseCAText(ca_text);
  if (!certs) return base::Fail(certs.error());
  const std::string dir = OurFolder(paths);
  // An existing folder is accepted. lstat does not follow links, so a symbolic link in the
  // folder's place is refused next.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("unable to make {}: {}", dir, std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is not a folder", dir));
  for (const auto& c : *certs) {
    // Installing the same certificate under the same label again replaces its file, while another
    // label gives a second file.
    std::string file = fmt::format("{}/{}-{}.crt", dir, label, ShortDigest(c.der));
    if (auto w = base::WriteFileAtomic(file, c.pem, 0644); !w) return base::Fail(w.error());
  }
  return Rebuild(ctx, paths, false);
}

std::vector<std::string> Find(const Paths& paths, std::string_view common_name) {
  std::vector<std::string> files;
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop with no files.
  for (fs::directory_iterator it(OurFolder(paths), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->path().extension() != ".crt") continue;
    auto text = base::ReadFileNoFollow(it->path().string(), kMaxText);
    // Files that cannot be read or parsed are skipped, not reported.
    if (!text) continue;
    auto certs = ParseCAText(*text);
    if (!certs) continue;
    for (const auto& c : *certs) {
      if (c.common_name == common_name) {
        files.push_back(it->path().string());
        // A file is listed once even when several of its certificates match.
        break;
      }
    }
  }
  // Directory order is unspecified, so the result is sorted.
  std::sort(files.begin(), files.end());
  return files;
}

base::Result<base::ProcessResult> Remove(const base::Context& ctx, const Paths& paths, std::string_view common_name) {
  std::vector<std::string> files = Find(paths, common_name);
  if (files.empty()) return base::ProcessResult{.exit_code = 0};
  for (const auto& f : files) {
    // A file already gone when removed is accepted.
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Errorf("unable to remove {}: {}", f, std::strerror(errno)));
    }
  }
  return Rebuild(ctx, paths, true);
}

int Main(const std::vector<std::string>& args, std::string_view input, const Paths& paths, std::string& out,
         std::string& err) {
  const std::string usage = "usage: corvane-trust install <label> < ca.pem | corvane-trust remove <common name>\n";
  // Anything but exactly a command and one argument gets the usage text and exit code 2.
  if (args.size() != 2 || (args[0] != "install" && args[0] != "remove")) {
    err = usage;
    return 2;
  }
  auto r = args[0] == "install" ? Install(base::Context::Background(), paths, args[1], input)
                                : Remove(base::Context::Background(), paths, args[1]);
  if (!r) {
    err = r.error().Message() + "\n";
    return 1;
  }
  // The rebuild's output is passed on even when the rebuild failed.
  out = r->out;
  if (!r->Success()) {
    err = fmt::format("{}unable to rebuild the trust store: {}\n", r->err, r->ExitText());
    return 1;
  }
  return 0;
}

}  // namespace corvane::systemstore
