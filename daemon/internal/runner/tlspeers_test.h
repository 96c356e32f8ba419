// TLS peers for the checks that go to the platform API and the gateway: openssl s_server
// processes on loopback, and a machine trust store (SSL_CERT_FILE, with SSL_CERT_DIR pointing at
// an empty folder) that holds one test root. Made once per test binary.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/testing/childprocess.h"
#include "base/testing/testca.h"
#include "internal/certcheck/certcheck.h"

namespace corvane::daemon::runner::testing {

class TLSPeers {
 public:
  struct Peer {
    std::unique_ptr<base::testing::ChildProcess> proc;
    std::string url;
  };

  static TLSPeers& Get() {
    // Destroyed at exit, which ends the servers.
    static TLSPeers p;
    return p;
  }

  // Trusted, for 127.0.0.1 and the signing-check host.
  const std::string& Good() const { return good_.url; }
  // Trusted, TLS 1.2 only.
  const std::string& TLS12() const { return tls12_.url; }
  // Trusted, but not for the signing-check host: the gateway's signing CA is "not installed".
  const std::string& NoSigning() const { return nosign_.url; }
  // Signed by a root the machine does not trust.
  const std::string& Foreign() const { return foreign_.url; }
  // That root's certificate (PEM).
  const std::string& ForeignRoot() const { return other_.cert_pem; }
  // Makes the machine trust the foreign root too, or no longer. The trust file is read at every
  // handshake, so this changes what later checks find.
  void TrustForeign(bool on) {
    // Renamed into place, so a handshake reading it meanwhile sees the old or the new store.
    Write("root.pem.new", on ? root_.cert_pem + other_.cert_pem : root_.cert_pem);
    std::filesystem::rename(dir_ / "root.pem.new", dir_ / "root.pem");
  }
  // Nothing listens there.
  static std::string Closed() {
    auto l = base::ListenTcp("127.0.0.1:0");
    std::string url = "https://127.0.0.1:" + std::to_string((*l)->Port());
    (*l)->Close();
    return url;
  }

 private:
  TLSPeers() {
    dir_ = std::filesystem::temp_directory_path() / ("runner-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "nocerts");
    cleanup_.dir = dir_;
    root_ = base::testing::MakeTestCa("Runner Test Root");
    other_ = base::testing::MakeTestCa("Somebody Else's Root");
    const auto& root = root_;
    const auto& other = other_;
    TrustForeign(false);
    ::setenv("SSL_CERT_FILE", (dir_ / "root.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "nocerts").c_str(), 1);
    const std::vector<std::string> names = {"127.0.0.1", std::string(certcheck::kDefaultSigningCheckHost)};
    good_ = Start("good", base::testing::IssueCert(root, names, base::testing::CertUse::kServer));
    tls12_ = Start("tls12", base::testing::IssueCert(root, names, base::testing::CertUse::kServer), {"-tls1_2"});
    nosign_ = Start("nosign", base::testing::IssueCert(root, {"127.0.0.1"}, base::testing::CertUse::kServer));
    foreign_ = Start("foreign", base::testing::IssueCert(other, names, base::testing::CertUse::kServer));
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  Peer Start(const std::string& name, const base::testing::TestCert& cert, std::vector<std::string> extra = {}) {
    Write(name + ".crt", cert.cert_pem);
    Write(name + ".key", cert.key_pem);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", (dir_ / (name + ".crt")).string(), "-key",
                                     (dir_ / (name + ".key")).string(), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Peer p;
    p.proc = base::testing::ChildProcess::Start(argv);
    std::string line = p.proc->WaitForLine("ACCEPT");
    EXPECT_FALSE(line.empty()) << p.proc->Output();
    if (!line.empty()) p.url = "https://" + line.substr(line.find(' ') + 1);
    return p;
  }

  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  };
  std::filesystem::path dir_;
  Cleanup cleanup_;
  base::testing::TestCa root_, other_;
  Peer good_, tls12_, nosign_, foreign_;
};

}  // namespace corvane::daemon::runner::testing
