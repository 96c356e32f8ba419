/*
 * Tests the endpoints file's writer against a temporary shared folder. Each test points xdg's
 * system paths at a per-process directory and clears the writer's memory of the last record, so no
 * write is skipped because of an earlier test. The tests check the exact encoded text and the file
 * mode, and that an unchanged record is not rewritten while a change in the CAs alone is. They
 * also check that a failed write is not remembered and, when run as root, that files, folders and
 * links planted at the file's path are neither trusted nor followed.
 */
#include "internal/endpoints/endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/xdg/xdg.h"

namespace corvane::endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file to compare bytes. Inside the anonymous namespace this helper hides the
// header's Read(), so the tests reach that one as endpoints::Read().
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries run side by side out of each other's folders. The shared
    // folder itself is not made here, so Write has to create it.
    root_ = fs::temp_directory_path() / ("endpoints-test-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
    xdg::SystemPaths p;
    p.shared = (root_ / "shared").string();
    xdg::SetSystemPathsForTesting(p);
    ResetForTesting();
  }
  void TearDown() override {
    xdg::SetSystemPathsForTesting({});
    fs::remove_all(root_);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "shared")) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path root_;
};

TEST_F(EndpointsTest, WritesOnlyWhenTheEndpointsChange) {
  // The 250 ms fraction lets the ".25" check below show that the written time keeps its sub-second
  // part.
  const auto t0 = base::TimePoint{} + std::chrono::seconds(1767225600) + 250ms;
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "", t0}).has_value());
  EXPECT_EQ(Path(), (root_ / "shared" / "endpoints.json").string());
  const std::string first = Read(Path());
  EXPECT_EQ(first, "{\n  \"api\": \"https://api.test\",\n  \"vantry\": \"https://gw.test:8443\",\n  \"updated\": \"" +
                       base::FormatRFC3339Local(t0) + "\"\n}");
  EXPECT_NE(first.find(".25"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Only the permission bits are compared: the file must be readable by every user and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Same endpoints, later time: the file stays as it was.
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "", t0 + 1h}).has_value());
  EXPECT_EQ(Read(Path()), first);

  // The CAs alone changed: rewritten with the new time.
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "PEM", t0 + 2h}).has_value());
  auto j = nlohmann::json::parse(Read(Path()));
  EXPECT_EQ(j["cas"], "PEM");
  EXPECT_EQ(j["updated"], base::FormatRFC3339Local(t0 + 2h));
  // Names() lists the shared folder, so a temporary file left behind by the write-then-rename
  // would show up here.
  EXPECT_EQ(Names(), std::vector<std::string>{"endpoints.json"}) << "no temporary file stays behind";
}

TEST_F(EndpointsTest, AFailedWriteIsTriedAgain) {
  // The shared folder cannot be made while a file stands in its place.
  std::ofstream(root_ / "shared") << "x";
  auto st = Write({"a", "b", "", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("shared folder"), std::string::npos) << st.error().Message();
  fs::remove(root_ / "shared");
  // This is the same record as the failed call. Had the failure been remembered as written, this
  // call would be skipped and the file would not exist.
  ASSERT_TRUE(Write({"a", "b", "", {}}).has_value());
  EXPECT_TRUE(fs::exists(Path()));
}

// What another user leaves at the file's path in the everyone's shared folder: a file of theirs
// is never read and is replaced, a folder is removed, a link is replaced and never followed.
TEST_F(EndpointsTest, PlantsInTheSharedFolder) {
  if (::geteuid() != 0) {
    const char* ci = std::getenv("CI");
    // When not root the test skips, except where CI is "true": there a silent skip would hide that
    // the test never ran.
    ASSERT_FALSE(ci != nullptr && std::string_view(ci) == "true") << "CI runs as root: planting as another user needs it";
    GTEST_SKIP() << "needs root to plant files as another user";
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(xdg::MakeSharedFolder().has_value());
  const std::string planted = R"({"api":"https://evil.test","vantry":"https://evil.test"})";
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"a user's file",
       [&] {
         std::ofstream(Path()) << planted;
         ASSERT_EQ(::chown(Path().c_str(), kNobody, kNobody), 0);
         ::chmod(Path().c_str(), 0644);
       }},
      {"a user's folder",
       [&] {
         fs::create_directories(fs::path(Path()) / "inner");
         std::ofstream(fs::path(Path()) / "inner" / "f") << "x";
         for (const auto& p : {fs::path(Path()), fs::path(Path()) / "inner", fs::path(Path()) / "inner" / "f"}) {
           ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
         }
       }},
      {"a link", [&] { fs::create_symlink(target, Path()); }},
  };
  // Each case writes a different API, so the read-back proves that this case's write landed rather
  // than an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTesting();
    c.plant();
    // Reading may fail on a planted file, folder or link, but if it succeeds it must not have
    // returned the planted record.
    auto r = endpoints::Read();
    if (r) {
      EXPECT_NE(r->api, "https://evil.test") << "a planted file was taken";
    }
    const std::string api = "https://api" + std::to_string(n++) + ".test";
    auto st = Write({api, "https://gw.test", "", {}});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto back = endpoints::Read();
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->api, api);
    fs::remove(Path());
  }
  // The link pointed here, so any write that followed it would have replaced this text.
  EXPECT_EQ(Read(target.string()), "keep") << "the link's target was written";
}

}  // namespace
}  // namespace corvane::endpoints
