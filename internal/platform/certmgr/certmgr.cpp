/*
 * Puts a CA's PEM text on disk and makes each certificate in it a trusted root, in the system
 * store and in the user's NSS database, and removes such roots again by common name.
 * AddTrustedCertificate writes the text with CreateCertFile and passes the file to
 * AddTrustedCertificateFile. That method re-reads the file without following links, splits it with
 * ParseCerts, writes one private copy per certificate, sends the joined PEM to InStore and then
 * the copies to AddToNSS. InStore does the store work in this process when the effective user is
 * root, and otherwise runs it through the command from Elevation. Every external program goes
 * through Run or opts_.run, so tests can record the calls.
 */
#include "internal/platform/certmgr/certmgr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "base/file.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"
#include "keygrove/keygrove.h"
#include "platform/truststore/systemstore/systemstore.h"

namespace corvane::certmgr {
namespace fs = std::filesystem;

namespace {

// Upper size for a CA file read back by the trust step: 1 << 20 is 1048576 bytes.
constexpr std::size_t kMaxCAFile = 1 << 20;
// Name of the folder inside opts_.local_ca_dir for this program's certificates; in this file it
// appears only in log fields.
constexpr const char* kOurFolder = "corvane";

// One parsed certificate: its DER bytes, the same bytes re-encoded as a single PEM block, and its
// common name.
struct Cert {
  std::string der;
  std::string pem;
  std::string cn;
};

// Each DecodePEM result gives one block and the text after it, so text shrinks every round and the
// loop ends when no block is left. Blocks of another type, and DER that d2i_X509 cannot parse, are
// skipped without a report, so a file of only such blocks yields an empty vector.
std::vector<Cert> ParseCerts(std::string_view text) {
  std::vector<Cert> out;
  while (auto b = keygrove::DecodePEM(text)) {
    text = b->second;
    if (b->first.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b->first.bytes.data());
    X509* x = d2i_X509(nullptr, &p, long(b->first.bytes.size()));
    if (x == nullptr) continue;
    // The holder frees the X509 with X509_free at the end of each round, after CommonName has read
    // it.
    keygrove::Certificate c(x, X509_free);
    // Re-encoding from the DER drops any headers or text around the original block, so each pem
    // holds exactly one certificate.
    out.push_back(Cert{b->first.bytes, keygrove::EncodePEM({"CERTIFICATE", {}, b->first.bytes}), keygrove::CommonName(c)});
  }
  return out;
}

// A file name of letters, digits, '.', '_' and '-' only.
std::string SafeName(std::string_view name) {
  std::string out;
  // Each other byte becomes '_', one for one, so "my ca!" gives "my_ca_"; an empty name gives
  // "ca", which keeps copy names and the store label non-empty. The unsigned char cast keeps
  // std::isalnum defined for bytes above 127.
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
  return out.empty() ? "ca" : out;
}

// NSS reads a ':' in a nickname as the end of a token name.
std::string Nickname(const Cert& c) {
  // Only ':' is removed, so "A: B" becomes "A B". A name that is empty, or made only of colons,
  // falls back to a fixed prefix plus the ShortDigest of the DER, so every certificate still gets
  // a nickname.
  std::string n;
  for (char ch : c.cn) {
    if (ch != ':') n += ch;
  }
  return n.empty() ? "Corvane CA " + systemstore::ShortDigest(c.der) : n;
}

// Builds "what (stdout: ...) (stderr: ...): cause". With r null both outputs print empty, which
// callers pass when no process ran or it could not start.
base::Error CommandError(std::string_view what, const base::ProcessResult* r, const base::Error& cause) {
  return base::Errorf("{} (stdout: {}) (stderr: {}): {}", what, r ? r->out : "", r ? r->err : "", cause);
}

// A folder that only this user can write to, made when missing.
base::Status PrivateFolder(const std::string& dir, uid_t euid) {
  std::error_code ec;
  // Parents are made first and their errors are ignored; the mkdir and lstat below decide the
  // outcome.
  fs::create_directories(fs::path(dir).parent_path(), ec);
  // 0700 keeps group and others out of a new folder. An existing path is accepted here and judged
  // by the lstat check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("unable to make {}: {}", dir, std::strerror(errno)));
  }
  struct stat st{};
  // lstat does not follow links, so a link in place of the folder fails S_ISDIR. The owner must be
  // euid, and the group and other write bits must be clear: mode 0777 gives 0777 & 0022 = 0022 and
  // is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & 0022) != 0) {
    return base::Fail(fmt::format("{} is not a folder that only this user can write to", dir));
  }
  return base::Ok();
}

}  // namespace

// Options are kept by value; an empty run means base::RunProcess, and an empty show_popup means no
// popup.
Manager::Manager(Options opts) : opts_(std::move(opts)) {}

base::Result<base::ProcessResult> Manager::Run(const base::Context& ctx, std::vector<std::string> argv,
                                               std::vector<std::string> extra_env) const {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  if (!extra_env.empty()) {
    std::vector<std::string> env;
    // With extra variables the whole current environment is copied first and the extras appended
    // after it; with none, po.env stays unset.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    po.env = std::move(env);
  }
  return opts_.run ? opts_.run(ctx, po) : base::RunProcess(ctx, po);
}

base::Result<std::vector<std::string>> Manager::Elevation() const {
  // pkexec is checked before the helper, so with both missing the error names pkexec. The only
  // check is that each path is executable by this process.
  if (::access(opts_.pkexec.c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf(
        "no way to run the installation as root: {} is missing (install the pkexec package, or run as root)",
        opts_.pkexec));
  }
  if (::access(opts_.trust_helper.c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("no way to run the installation as root: {} is missing (reinstall corvane)",
                                   opts_.trust_helper));
  }
  // InStore appends the helper's own arguments to this argv.
  return std::vector<std::string>{opts_.pkexec, opts_.trust_helper};
}

base::Result<base::ProcessResult> Manager::InStore(const base::Context& ctx, std::vector<std::string> args,
                                                   std::string_view input) const {
  // The effective uid comes from opts_.euid when set, else geteuid(). As root, args[0] picks the
  // operation and args[1] is the label or common name, so args needs at least two entries.
  if (opts_.euid.value_or(::geteuid()) == 0) {
    systemstore::Paths paths{.local_ca_dir = opts_.local_ca_dir, .update_command = {opts_.update_command}};
    if (args[0] == "install") return systemstore::Install(ctx, paths, args[1], input);
    return systemstore::Remove(ctx, paths, args[1]);
  }
  auto elevate = Elevation();
  if (!elevate) return base::Fail(elevate.error());
  base::ProcessOptions po;
  po.argv = std::move(*elevate);
  // Not root: the argv is pkexec, the helper, then args, with the CA text on standard input. The
  // caller checks the exit status.
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.stdin_data = std::string(input);
  return opts_.run ? opts_.run(ctx, po) : base::RunProcess(ctx, po);
}

std::string Manager::NSSDatabase() const {
  // An explicit nss_db wins. Otherwise the older ~/.pki/nssdb is used only when it is already a
  // folder; if not, the newer location is used, which AddToNSS creates.
  if (!opts_.nss_db.empty()) return opts_.nss_db;
  const std::string home = xdg::Bases().home;
  const std::string legacy = home + "/.pki/nssdb";
  std::error_code ec;
  if (fs::is_directory(legacy, ec)) return legacy;
  return home + "/.local/share/pki/nssdb";
}

base::Status Manager::AddTrustedCertificate(const base::Context& ctx, std::string_view api_url,
                                            std::string_view ca_text) {
  // With a CA-file override nothing is shown, written or trusted, and the call still succeeds.
  if (xdg::CAFileOverridden()) {
    logging::Info("CA certificates not managed due to local override", {{"path", xdg::CAFile()}});
    return base::Ok();
  }
  if (opts_.show_popup) opts_.show_popup("info", kInstallMessage);
  // The suffix is set before CreateCertFile reads the CA paths from xdg.
  xdg::SetAPISuffix(api_url);
  auto path = CreateCertFile(ca_text);
  if (!path) {
    logging::Error("Unable to write local CA certificate", {{"path", xdg::CASharedFilePath()}, path.error()});
    return base::Fail(path.error());
  }
  if (auto st = AddTrustedCertificateFile(ctx, *path); !st) {
    logging::Error("Unable to trust CA certificate", {st.error()});
    return st;
  }
  logging::Info("CA certificate installed", {{"path", *path}});
  return base::Ok();
}

base::Result<std::string> Manager::CreateCertFile(std::string_view ca_text) {
  // Empty text writes nothing and returns an empty path.
  if (ca_text.empty()) return std::string();
  std::string target = xdg::CASharedFilePath();
  const std::string folder = fs::path(target).parent_path().string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A failed create, or a non-folder at that path such as a file in the way, switches to
  // xdg::CAFile().
  if (ec || !fs::is_directory(folder, ec)) {
    logging::Error("Unable to make path to save CA. Falling back to XDG file location",
                   {{"path", folder}, base::MakeError(ec ? ec.message() : "not a folder")});
    target = xdg::CAFile();
  } else if (auto st = base::WriteFileAtomic(target, ca_text, 0644); st) {
    return target;
  } else {
    // Another user's file (or link) in the shared folder cannot be replaced; ours in the data
    // folder serves instead.
    logging::Error("Unable to write shared CA file. Falling back to XDG file location", {{"path", target}, st.error()});
    target = xdg::CAFile();
  }
  // The data-folder write is the last try; its failure is returned to the caller.
  if (auto st = base::WriteFileAtomic(target, ca_text, 0644); !st) return base::Fail(st.error());
  return target;
}

base::Status Manager::AddTrustedCertificateFile(const base::Context& ctx, const std::string& path) {
  const std::string dest = (fs::path(opts_.local_ca_dir) / kOurFolder).string();
  logging::Info("Targeting keychain", {{"keychain", dest}, {"cert", path}});
  // The file is read without following a link and up to kMaxCAFile bytes, so a link path fails
  // here.
  auto text = base::ReadFileNoFollow(path, kMaxCAFile);
  if (!text) return base::Fail(CommandError("unable to add trusted certificate", nullptr, text.error()));
  // Errors name the file by its path, never by its text.
  std::vector<Cert> certs = ParseCerts(*text);
  if (certs.empty()) {
    return base::Fail(CommandError("unable to add trusted certificate", nullptr,
                                   base::MakeError(fmt::format("the CA file {} holds no certificate", path))));
  }

  const uid_t euid = opts_.euid.value_or(::geteuid());
  const std::string priv = opts_.private_dir.empty() ? xdg::DataDir() + "/ca-install" : opts_.private_dir;
  if (auto st = PrivateFolder(priv, euid); !st) {
    return base::Fail(CommandError("unable to add trusted certificate", nullptr, st.error()));
  }
  std::error_code ec;
  // Copies left by earlier runs are removed first, so the folder holds only this run's
  // certificates; errors here are ignored.
  for (const auto& e : fs::directory_iterator(priv, ec)) fs::remove(e.path(), ec);
  std::vector<std::string> copies;
  std::vector<std::pair<std::string, std::string>> nss;
  // For example, path /x/ca.pem gives the stem "ca", copies named <priv>/ca-<digest>.crt, and
  // "install ca" for the store.
  const std::string stem = SafeName(fs::path(path).stem().string());
  for (const auto& c : certs) {
    // The digest keeps copies of different certificates from the same file apart.
    std::string copy = fmt::format("{}/{}-{}.crt", priv, stem, systemstore::ShortDigest(c.der));
    if (auto st = base::WriteFileAtomic(copy, c.pem, 0644); !st) {
      return base::Fail(CommandError("unable to add trusted certificate", nullptr, st.error()));
    }
    copies.push_back(copy);
    nss.emplace_back(Nickname(c), copy);
  }

  // The store receives the certificates as text on its input, not as the copy paths.
  std::string pems;
  for (const auto& c : certs) pems += c.pem;
  auto r = InStore(ctx, {"install", stem}, pems);
  if (!r) return base::Fail(CommandError("unable to add trusted certificate", nullptr, r.error()));
  // A command that started but exited non-zero is reported with its output and its exit text.
  if (!r->Success()) {
    return base::Fail(CommandError("unable to add trusted certificate", &*r, base::MakeError(r->ExitText())));
  }
  // Browsers keep their own trust; a failure there leaves the system's trust in place.
  if (auto st = AddToNSS(ctx, nss); !st) {
    logging::Warn("Unable to add CA certificate to the browsers' certificate database", {st.error()});
  }
  return base::Ok();
}

base::Status Manager::AddToNSS(const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& certs) {
  const std::string db = NSSDatabase();
  std::error_code ec;
  // A missing cert9.db means there is no SQL database yet. The folder is made owner-only, and
  // certutil -N creates the database with an empty password.
  if (!fs::exists(fs::path(db) / "cert9.db", ec)) {
    fs::create_directories(db, ec);
    fs::permissions(db, fs::perms::owner_all, ec);
    auto r = Run(ctx, {opts_.certutil, "-d", "sql:" + db, "-N", "--empty-password"});
    if (!r) return base::Fail(r.error());
    if (!r->Success()) return base::Fail(CommandError("unable to create " + db, &*r, base::MakeError(r->ExitText())));
  }
  // Each pair is a nickname and a copy path. The first failure stops the loop, and certificates
  // added before it stay. "C,," sets only the first of certutil's three trust fields.
  for (const auto& [nick, file] : certs) {
    auto r = Run(ctx, {opts_.certutil, "-d", "sql:" + db, "-A", "-t", "C,,", "-n", nick, "-i", file});
    if (!r) return base::Fail(r.error());
    if (!r->Success()) return base::Fail(CommandError("unable to add " + nick, &*r, base::MakeError(r->ExitText())));
  }
  return base::Ok();
}

base::Status Manager::RemoveTrustedCertificateFile(const base::Context& parent, const std::string& common_name) {
  // ctx limits the look-ups to 10 seconds; the guard cancels it when the method returns.
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
  base::CancelOnExit guard(cancel);
  const std::string find_err = fmt::format("unable to find certificate with common name '{}'", common_name);

  // The system store: our certificate files with that name.
  systemstore::Paths paths{.local_ca_dir = opts_.local_ca_dir, .update_command = {opts_.update_command}};
  std::vector<std::string> files = systemstore::Find(paths, common_name);
  std::error_code ec;

  // The user's NSS database: every nickname whose certificate has that name.
  std::vector<std::string> nicknames;
  const std::string db = NSSDatabase();
  // Without a database there is nothing to look up, and certutil is not run.
  if (fs::exists(fs::path(db) / "cert9.db", ec)) {
    auto list = Run(ctx, {opts_.certutil, "-d", "sql:" + db, "-L"});
    if (!list) return base::Fail(CommandError(find_err, nullptr, list.error()));
    if (!list->Success()) return base::Fail(CommandError(find_err, &*list, base::MakeError(list->ExitText())));
    // Matches a listing line made of a nickname followed by three comma-separated trust fields.
    // For example, "Another Root    C,," gives m[1] = "Another Root", because group 1 ends at the
    // last non-space before the gap.
    static const std::regex line(R"(^(.*\S)\s+[A-Za-z]*,[A-Za-z]*,[A-Za-z]*\s*$)");
    std::string_view rest = list->out;
    // Splits the output line by line. A last line without a newline consumes the rest whole.
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string l(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      std::smatch m;
      if (!std::regex_match(l, m, line) || m[1] == "Certificate Nickname") continue;
      // Each nickname is dumped as PEM, and its certificates' common names are compared exactly. A
      // failed dump is skipped and does not fail the removal.
      auto dump = Run(ctx, {opts_.certutil, "-d", "sql:" + db, "-L", "-n", m[1], "-a"});
      if (!dump || !dump->Success()) continue;
      for (const auto& c : ParseCerts(dump->out)) {
        if (c.cn == common_name) {
          // One match is enough to mark this nickname for removal.
          nicknames.push_back(m[1]);
          break;
        }
      }
    }
  }
  // Nothing found in either store counts as success.
  if (files.empty() && nicknames.empty()) return base::Ok();

  logging::Info("Removing trusted CA",
                {{"keychain", (fs::path(opts_.local_ca_dir) / kOurFolder).string()}, {"commonName", common_name}});
  if (!files.empty()) {
    // The store's rebuild is not cut short by the look-ups' limit: a rebuild killed half-way
    // would leave the machine's trust store half-written.
    auto r = InStore(parent, {"remove", common_name}, "");
    if (!r) return base::Fail(CommandError("unable to untrust certificate", nullptr, r.error()));
    if (!r->Success()) {
      return base::Fail(CommandError("unable to untrust certificate", &*r, base::MakeError(r->ExitText())));
    }
  }
  // The removals from the user's database have a limit of their own: a slow rebuild above must
  // not leave them no time.
  auto [del_ctx, del_cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
  base::CancelOnExit del_guard(del_cancel);
  for (const auto& nick : nicknames) {
    auto r = Run(del_ctx, {opts_.certutil, "-d", "sql:" + db, "-D", "-n", nick});
    if (!r) return base::Fail(CommandError("unable to remove certificate", nullptr, r.error()));
    if (!r->Success()) {
      return base::Fail(CommandError("unable to remove certificate", &*r, base::MakeError(r->ExitText())));
    }
  }
  return base::Ok();
}

}  // namespace corvane::certmgr
