#include "platform/truststore/systemstore/systemstore.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::systemstore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("systemstore-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    auto ca = testsofthsm::MakeCa((*dir_ / "ca").string(), "Pelmux: System Root CA");
    auto other = testsofthsm::MakeCa((*dir_ / "other").string(), "Another Root");
    ASSERT_TRUE(ca && other);
    ca_ = new std::string(ca->cert_pem);
    other_ = new std::string(other->cert_pem);
  }
  static void TearDownTestSuite() { fs::remove_all(*dir_); }
  void SetUp() override {
    root_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_ / "local");
    // A rebuild that records how it was called and what it found.
    std::ofstream(root_ / "update") << "#!/bin/sh\necho \"update $*\" >> " << (root_ / "update.log").string()
                                    << "\nls " << (root_ / "local/corvane").string() << " >> "
                                    << (root_ / "update.log").string() << "\nexit ${UPDATE_STATUS:-0}\n";
    fs::permissions(root_ / "update", fs::perms::owner_all);
    paths_ = Paths{.local_ca_dir = (root_ / "local").string(), .update_command = {(root_ / "update").string()}};
  }
  std::vector<std::string> Ours() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "local/corvane", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string *ca_ = nullptr, *other_ = nullptr;
  fs::path root_;
  Paths paths_;
};

TEST_F(SystemStoreTest, OnlyPEMCertificatesAreTaken) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nc2VjcmV0\n-----END CERTIFICATE-----\n";
  std::string many;
  for (std::size_t i = 0; i <= kMaxCertificates; ++i) many += *ca_;
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: taken
    std::size_t count = 0;
  } cases[] = {
      {"one", *ca_, nullptr, 1},
      {"two with space around", "\n" + *ca_ + "\n\n" + *other_ + "\n", nullptr, 2},
      {"empty", "", "holds no certificate"},
      {"text before", "hello\n" + *ca_, "holds more than certificates"},
      {"a key after", *ca_ + key, "holds more than certificates"},
      {"not a certificate inside", not_der, "no certificate"},
      {"too many", many, "more than 16 certificates"},
      {"too large", std::string(kMaxText + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCAText(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(ParseCAText(*ca_ + *other_)->at(1).common_name, "Another Root");
}

TEST_F(SystemStoreTest, InstallAndRemoveTouchOnlyOurFolder) {
  std::string out, err;
  ASSERT_EQ(Main({"install", "vantry-api"}, *ca_ + *other_, paths_, out, err), 0) << err;
  auto ours = Ours();
  ASSERT_EQ(ours.size(), 2u);
  for (const auto& f : ours) EXPECT_TRUE(f.starts_with("vantry-api-") && f.ends_with(".crt")) << f;
  EXPECT_EQ(fs::status(root_ / "local/corvane" / ours[0]).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_THAT(Read((root_ / "update.log").string()), HasSubstr("update \n"));

  // An administrator's file of the same name is not ours.
  std::ofstream(root_ / "local/admin.crt") << *ca_;
  ASSERT_EQ(Main({"remove", "Pelmux: System Root CA"}, "", paths_, out, err), 0) << err;
  EXPECT_EQ(Ours().size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "local/admin.crt"));
  EXPECT_THAT(Read((root_ / "update.log").string()), HasSubstr("update --fresh\n"));

  // Refused before anything is written: a bad label, a text that is not only certificates,
  // arguments that are no command.
  fs::remove_all(root_ / "local/corvane");
  EXPECT_EQ(Main({"install", "../../etc/x"}, *ca_, paths_, out, err), 1);
  EXPECT_THAT(err, HasSubstr("invalid label"));
  EXPECT_EQ(Main({"install", "ca"}, "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n", paths_, out,
                 err),
            1);
  EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << "the input is never echoed";
  EXPECT_EQ(Main({"install"}, *ca_, paths_, out, err), 2);
  EXPECT_EQ(Main({"delete", "x"}, *ca_, paths_, out, err), 2);
  EXPECT_FALSE(fs::exists(root_ / "local/corvane"));

  // A failed rebuild fails the program and says how.
  ::setenv("UPDATE_STATUS", "3", 1);
  EXPECT_EQ(Main({"install", "ca"}, *ca_, paths_, out, err), 1);
  ::unsetenv("UPDATE_STATUS");
  EXPECT_THAT(err, HasSubstr("exit status 3"));
}

// The real update-ca-certificates on folders of the test's own, as root: the CA lands in the
// bundle, and after removal no link to it stays.
TEST_F(SystemStoreTest, RealRebuildAddsAndRemovesTheCA) {
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << "CI runs as root";
    GTEST_SKIP() << "update-ca-certificates runs as root";
  }
  if (::access("/usr/sbin/update-ca-certificates", X_OK) != 0) GTEST_SKIP() << "ca-certificates is not installed";
  for (const char* d : {"certs", "etc", "hooks"}) fs::create_directories(root_ / d);
  // One certificate of the distribution's: a store is never empty, and an empty one is never
  // rebuilt.
  std::ofstream(root_ / "certs/other.crt") << *other_;
  std::ofstream(root_ / "certs.conf") << "other.crt\n";
  paths_.update_command = {"/usr/sbin/update-ca-certificates",
                           "--certsconf", (root_ / "certs.conf").string(),
                           "--certsdir", (root_ / "certs").string(),
                           "--localcertsdir", (root_ / "local").string(),
                           "--etccertsdir", (root_ / "etc").string(),
                           "--hooksdir", (root_ / "hooks").string()};
  auto r = Install(base::Context::Background(), paths_, "corvane-ca", *ca_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->out << r->err;
  auto ours = Ours();
  ASSERT_EQ(ours.size(), 1u);
  // A line of the certificate's body, as the file we installed holds it.
  const std::string body = Read((root_ / "local/corvane" / ours[0]).string()).substr(28, 64);
  EXPECT_THAT(Read((root_ / "etc/ca-certificates.crt").string()), HasSubstr(body));
  r = Remove(base::Context::Background(), paths_, "Pelmux: System Root CA");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->out << r->err;
  EXPECT_THAT(Read((root_ / "etc/ca-certificates.crt").string()), ::testing::Not(HasSubstr(body)));
  for (const auto& e : fs::directory_iterator(root_ / "etc")) {
    EXPECT_FALSE(fs::is_symlink(e.path()) && !fs::exists(e.path())) << "dangling " << e.path();
  }
}

}  // namespace
}  // namespace corvane::systemstore
