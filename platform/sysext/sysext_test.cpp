#include "platform/sysext/sysext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::sysext {
namespace {

TEST(Sysext, ReadsTheUnitsState) {
  struct Case {
    std::string show;
    bool installed, enabled, uninstalling;
  };
  for (const auto& c : std::vector<Case>{
           {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", false, false, false},
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", true, true, false},
           {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", true, false, false},
           {"LoadState=loaded\nUnitFileState=disabled\nActiveState=deactivating\n", true, false, true},
           {"ActiveState=active\nUnitFileState=enabled-runtime\nLoadState=loaded", true, true, false},
       }) {
    auto props = PropertiesFromShow("corvane.proxy", c.show);
    ASSERT_EQ(props.size(), c.installed ? 1u : 0u) << c.show;
    if (!c.installed) continue;
    EXPECT_EQ(props[0].bundle_identifier, "corvane.proxy");
    EXPECT_EQ(props[0].enabled, c.enabled) << c.show;
    EXPECT_EQ(props[0].uninstalling, c.uninstalling) << c.show;
    EXPECT_FALSE(props[0].awaiting_user_approval);
  }
}

TEST(Sysext, RunsSystemctlForTheUnit) {
  std::vector<std::vector<std::string>> ran;
  base::ProcessResult answer;
  answer.exit_code = 0;
  answer.out = "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n";
  auto m = NewSystemd(std::string(kDefaultUnit), [&](const base::Context&, const base::ProcessOptions& o) {
    ran.push_back(o.argv);
    return base::Result<base::ProcessResult>(answer);
  });
  auto ctx = base::Context::Background();
  ASSERT_TRUE(m->Activate(ctx, "corvane.proxy").has_value());
  ASSERT_TRUE(m->Deactivate(ctx, "corvane.proxy").has_value());
  auto props = m->Properties(ctx, "corvane.proxy");
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->size(), 1u);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"systemctl", "enable", "--now", "corvane.proxy.service"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"systemctl", "disable", "--now", "corvane.proxy.service"}));

  answer.exit_code = 1;
  answer.out.clear();
  answer.err = "Failed to enable unit: Access denied\n";
  auto st = m->Activate(ctx, "corvane.proxy");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to activate the network extension: exit status 1: Failed to enable unit: Access denied");
}

TEST(Sysext, TheDefaultUnitIsTheOneShipped) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(src) / "extension" / kDefaultUnit));
  ::unsetenv("CORVANE_NE_UNIT");
  EXPECT_EQ(UnitName(), kDefaultUnit);
}

}  // namespace
}  // namespace corvane::sysext
