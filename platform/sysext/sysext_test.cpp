/*
 * Tests the systemd-backed extension manager without running systemctl. PropertiesFromShow is fed
 * fixed show output. NewSystemd is given a fake RunFunc that records each argv and answers with
 * canned results, so the exact commands for activating, deactivating and querying can be compared.
 * A last test checks that the default unit file exists under CORVANE_SOURCE_DIR and that UnitName
 * falls back to it.
 */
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
  // Only LoadState=loaded lists a copy. Enabled needs an enabled unit file and an active or
  // activating state, so enabled with inactive, failed or deactivating counts as not enabled;
  // disabled with deactivating counts as uninstalling. The last case has its keys out of order and
  // no final newline, which the reader still handles.
  for (const auto& c : std::vector<Case>{
           {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", false, false, false},
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", true, true, false},
           {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", true, false, false},
           {"LoadState=loaded\nUnitFileState=disabled\nActiveState=deactivating\n", true, false, true},
           // Enabled by the package but not started, or failed: not serving, so not activated.
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", true, false, false},
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\n", true, false, false},
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=activating\n", true, true, false},
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=deactivating\n", true, false, false},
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
  using Argv = std::vector<std::string>;
  const Argv show = {"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState",
                     "corvane.proxy.service"};
  struct Case {
    std::string state;  // what systemctl show says
    Argv activate;      // what activating then runs
  };
  for (const auto& c : std::vector<Case>{
           // Enabled by the package: only started, which the console user may be allowed to do.
           {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n",
            {"systemctl", "start", "corvane.proxy.service"}},
           {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n",
            {"systemctl", "enable", "--now", "corvane.proxy.service"}},
           {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n",
            {"systemctl", "enable", "--now", "corvane.proxy.service"}},
       }) {
    std::vector<Argv> ran;
    // The fake answers every command with exit 0 and gives only the show command the case's state,
    // so Activate's choice rests on that state alone.
    auto m = NewSystemd(std::string(kDefaultUnit), [&](const base::Context&, const base::ProcessOptions& o) {
      ran.push_back(o.argv);
      base::ProcessResult answer;
      answer.exit_code = 0;
      if (o.argv == show) answer.out = c.state;
      return base::Result<base::ProcessResult>(answer);
    });
    auto ctx = base::Context::Background();
    ASSERT_TRUE(m->Activate(ctx, "corvane.proxy").has_value());
    // Activate always queries first, then either only starts an enabled unit or runs enable --now.
    // Deactivate and Properties each run exactly one command.
    EXPECT_EQ(ran, (std::vector<Argv>{show, c.activate})) << c.state;
    ran.clear();
    ASSERT_TRUE(m->Deactivate(ctx, "corvane.proxy").has_value());
    EXPECT_EQ(ran, (std::vector<Argv>{{"systemctl", "disable", "--now", "corvane.proxy.service"}}));
    ran.clear();
    ASSERT_TRUE(m->Properties(ctx, "corvane.proxy").has_value());
    EXPECT_EQ(ran, (std::vector<Argv>{show}));
  }

  // A state that cannot be read leads to enabling, whose failure is reported.
  auto m = NewSystemd(std::string(kDefaultUnit), [&](const base::Context&, const base::ProcessOptions&) {
    base::ProcessResult answer;
    // Every command, show included, exits 1 here, so no state is read and Activate goes on to
    // enable.
    answer.exit_code = 1;
    answer.err = "Failed to enable unit: Access denied\n";
    return base::Result<base::ProcessResult>(answer);
  });
  auto st = m->Activate(base::Context::Background(), "corvane.proxy");
  ASSERT_FALSE(st.has_value());
  // The message joins the exit text and stderr, with stderr's trailing newline removed; stdout
  // would be used only if stderr were empty.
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
