#include "internal/endpoints/endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/xdg/xdg.h"

namespace corvane::endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const auto t0 = base::TimePoint{} + std::chrono::seconds(1767225600) + 250ms;
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "", t0}).has_value());
  EXPECT_EQ(Path(), (root_ / "shared" / "endpoints.json").string());
  const std::string first = Read(Path());
  EXPECT_EQ(first, "{\n  \"api\": \"https://api.test\",\n  \"vantry\": \"https://gw.test:8443\",\n  \"updated\": \"" +
                       base::FormatRFC3339Local(t0) + "\"\n}");
  EXPECT_NE(first.find(".25"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Same endpoints, later time: the file stays as it was.
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "", t0 + 1h}).has_value());
  EXPECT_EQ(Read(Path()), first);

  // The CAs alone changed: rewritten with the new time.
  ASSERT_TRUE(Write({"https://api.test", "https://gw.test:8443", "PEM", t0 + 2h}).has_value());
  auto j = nlohmann::json::parse(Read(Path()));
  EXPECT_EQ(j["cas"], "PEM");
  EXPECT_EQ(j["updated"], base::FormatRFC3339Local(t0 + 2h));
  EXPECT_EQ(Names(), std::vector<std::string>{"endpoints.json"}) << "no temporary file stays behind";
}

TEST_F(EndpointsTest, AFailedWriteIsTriedAgain) {
  // The shared folder cannot be made while a file stands in its place.
  std::ofstream(root_ / "shared") << "x";
  auto st = Write({"a", "b", "", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("shared folder"), std::string::npos) << st.error().Message();
  fs::remove(root_ / "shared");
  ASSERT_TRUE(Write({"a", "b", "", {}}).has_value());
  EXPECT_TRUE(fs::exists(Path()));
}

}  // namespace
}  // namespace corvane::endpoints
