// Helpers of the update engine's tests: scratch folders, archives made by Python's tarfile,
// and reading files back. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "internal/update/files.h"
#include "internal/update/manifest.h"
#include "internal/update/updater.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::update::testing {

namespace fs = std::filesystem;

// A scratch folder whose path holds the product's name, so that scope checks pass in it.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> n{0};
    dir_ =
        fs::temp_directory_path() / ("corvane-update-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string Path(const std::string& rel = "") const { return rel.empty() ? dir_.string() : (dir_ / rel).string(); }

 private:
  fs::path dir_;
};

// Runs a tool with the test's environment and extra_env added, bounded by limit.
inline base::Result<base::ProcessResult> RunTool(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                                                 std::chrono::seconds limit = std::chrono::seconds(300)) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  o.env = std::move(env);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::CancelOnExit guard(cancel);
  return base::RunProcess(ctx, o);
}

// Why a private mount namespace cannot be made here, or nothing when it can.
inline std::optional<std::string> NoPrivateMountNamespace() {
  auto probe = RunTool({"unshare", "-m", "--propagation", "private", "true"});
  if (probe && probe->Success()) return std::nullopt;
  return probe ? probe->err : probe.error().Message();
}

// Runs the tests named by filter again in this binary, in a private mount namespace of their
// own, with inside_env set so that they know where they are.
inline base::Result<base::ProcessResult> RerunInPrivateMountNamespace(const std::string& self, const std::string& filter,
                                                                     const std::string& inside_env,
                                                                     std::chrono::seconds limit) {
  return RunTool({"unshare", "-m", "--propagation", "private", self, "--gtest_filter=" + filter}, {inside_env + "=1"},
                 limit);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A tar.gz archive of the entries (see testdata/mktar.py), as bytes.
inline std::string MakeTarGz(const nlohmann::json& entries) {
  static std::atomic<int> n{0};
  std::string out = (fs::temp_directory_path() /
                     ("corvane-mktar-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".tar.gz"))
                        .string();
  std::string script = fixtures::SourceDir() + "/internal/update/testdata/mktar.py";
  auto st = fixtures::RunCommand({"/usr/bin/python3", script, out, entries.dump()});
  EXPECT_TRUE(st) << st.error().Message();
  std::string bytes = ReadFile(out);
  fs::remove(out);
  return bytes;
}

// The owner of what the tests create: root when running as root, else ourselves.
inline Owner TestOwner() { return Owner{::geteuid(), ::getegid()}; }

inline std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string Sha256Raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// A P-256 key pair made by the openssl tool: <dir>/<name>.key and <dir>/<name>.pub.
inline void MakeKey(const std::string& dir, const std::string& name) {
  EXPECT_TRUE(fixtures::RunCommand(
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir + "/" + name + ".key"}));
  EXPECT_TRUE(fixtures::RunCommand(
      {"openssl", "ec", "-in", dir + "/" + name + ".key", "-pubout", "-out", dir + "/" + name + ".pub"}));
}

// A message-signature bundle over data, signed by the openssl tool with the key file.
inline std::string SignBundle(const std::string& key_file, std::string_view data) {
  static std::atomic<int> n{0};
  std::string base =
      (fs::temp_directory_path() / ("corvane-sign-" + std::to_string(::getpid()) + "-" + std::to_string(n++))).string();
  WriteFile(base + ".data", data);
  EXPECT_TRUE(
      fixtures::RunCommand({"openssl", "dgst", "-sha256", "-sign", key_file, "-out", base + ".sig", base + ".data"}));
  std::string sig = ReadFile(base + ".sig");
  fs::remove(base + ".data");
  fs::remove(base + ".sig");
  nlohmann::json b = {{"mediaType", "application/vnd.dev.sigstore.bundle+json;version=0.2"},
                      {"verificationMaterial", {{"publicKey", nlohmann::json::object()}}},
                      {"messageSignature",
                       {{"messageDigest", {{"algorithm", "SHA2_256"}, {"digest", Base64(Sha256Raw(data))}}},
                        {"signature", Base64(sig)}}}};
  return b.dump();
}

// A release hub in a folder: python's HTTP server over it, and releases written into one
// repository's listing.
class Hub {
 public:
  struct Asset {
    std::string name;
    std::string data;
  };
  struct Release {
    std::string tag;
    bool prerelease = false;
    std::vector<Asset> assets;
  };

  explicit Hub(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_);
    auto p = fixtures::Subprocess::Start(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root_}, {}, true);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    server_ = std::move(*p);
    auto line = server_->WaitLine("Serving HTTP on");
    EXPECT_TRUE(line);
    if (!line) return;
    auto at = line->find(" port ") + 6;
    url_ = "http://127.0.0.1:" + line->substr(at, line->find(' ', at) - at);
  }
  const std::string& URL() const { return url_; }

  // Writes the listing of repo (owner/name) with the releases, newest first; each release's
  // files go into a folder named after its tag.
  void Publish(const std::string& repo, const std::vector<Release>& releases) {
    std::string y = "releases:\n";
    int id = 1;
    for (const auto& r : releases) {
      y += "  - id: " + std::to_string(id++) + "\n    tag_name: " + r.tag +
           "\n    prerelease: " + (r.prerelease ? "true" : "false") + "\n    assets:\n";
      for (const auto& a : r.assets) {
        WriteFile(root_ + "/" + repo + "/" + r.tag + "/" + a.name, a.data);
        y += "      - {id: " + std::to_string(id++) + ", name: " + a.name + ", size: " + std::to_string(a.data.size()) +
             ", url: " + r.tag + "/" + a.name + "}\n";
      }
    }
    WriteFile(root_ + "/" + repo + "/manifest.yaml", y);
  }

 private:
  std::string root_;
  std::string url_;
  std::unique_ptr<fixtures::Subprocess> server_;
};

// The assets of one release of a kind: the manifest (signed with the key file), its bundle,
// and one artifact per (stem, tar.gz bytes).
inline std::vector<Hub::Asset> ReleaseAssets(const std::string& manifest_json, const std::string& key_file,
                                             const std::vector<Hub::Asset>& artifacts, int kind = kUpdateKindApp) {
  std::vector<Hub::Asset> out{{ManifestName(kind), manifest_json},
                              {BundleName(ManifestName(kind)), SignBundle(key_file, manifest_json)}};
  out.insert(out.end(), artifacts.begin(), artifacts.end());
  return out;
}

inline std::string HexOf(std::string_view raw);

// A release of a kind at version v whose manifest replaces the file target with the text
// "<name> <v>"; name is also the artifact's id and stem.
inline std::vector<Hub::Asset> FileRelease(int kind, const std::string& v, const std::string& name,
                                           const std::string& target, const std::string& key_file) {
  std::string artifact = MakeTarGz(nlohmann::json::array({{{"name", name}, {"data", name + " " + v}}}));
  nlohmann::json m = {
      {"version", v},
      {"artifacts",
       {{{"id", name},
         {"url", "https://elsewhere.invalid/" + name + "-" + v + ".tar.gz"},
         {"sha256", HexOf(Sha256Raw(artifact))}}}},
      {"operations", {{{"type", "REPLACE_FILE"}, {"artifactID", name}, {"pathTo", target}}}}};
  return ReleaseAssets(m.dump(), key_file, {{name + "-" + v + ".tar.gz", artifact}}, kind);
}

// Tests against a release hub: the hub and the signing keys ("release", "other") are shared by
// the suite; each test has a repository, a scratch folder and a recording service manager,
// which reports every unit stopped, of its own.
class HubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new Scratch();
    MakeKey(keys_->Path(), "release");
    MakeKey(keys_->Path(), "other");
    hub_ = new Hub(keys_->Path("hub"));
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete keys_;
  }
  void SetUp() override {
    static std::atomic<int> n{0};
    repo_ = "releases/r" + std::to_string(n++);
    svc_ = std::make_shared<services::Fake>();
    svc_->SetAnswer("show", services::Output{"ActiveState=inactive\n", "", std::nullopt});
  }
  // Runs against the hub, trusting the "release" key, with the recording service manager.
  Options HubOptions() const {
    Options o;
    o.release_hub = hub_->URL();
    o.signing_key_pem = ReadFile(keys_->Path("release.pub"));
    o.services = svc_;
    o.owner = TestOwner();
    return o;
  }
  // Whether the unit was started.
  bool Started(std::string_view unit) const {
    for (const auto& c : svc_->Calls()) {
      if (c.verb == "start" && c.args == std::vector<std::string>{std::string(unit)}) return true;
    }
    return false;
  }

  static inline Scratch* keys_ = nullptr;
  static inline Hub* hub_ = nullptr;
  Scratch s_;
  std::string repo_;
  std::shared_ptr<services::Fake> svc_;
};

inline std::string HexOf(std::string_view raw) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

}  // namespace corvane::update::testing
