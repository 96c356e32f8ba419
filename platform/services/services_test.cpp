/*
 * Tests the systemd manager by putting a shell script in the place of systemctl: the runner
 * records each argv it is given, then runs the script with the same arguments. Failure reporting,
 * the --user and --machine forms, the refusal of names that do not own their uid, and the C locale
 * of Show are all checked on what was recorded. The parsing of show-environment listings and the
 * Fake's recording and queued answers are tested on their own.
 */
#include "platform/services/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::services {
namespace {

namespace fs = std::filesystem;

// Runs a shell script of the test in place of systemctl, with the arguments systemctl would get.
struct ScriptRunner {
  std::string script;
  std::vector<std::vector<std::string>> argvs;
  RunFunc Func() {
    return [this](const base::Context& ctx, const base::ProcessOptions& o) {
      // The argv is recorded before it runs, so a command that fails still appears in argvs.
      argvs.push_back(o.argv);
      // A copy is changed so that the recorded argv keeps "systemctl" while the script is what
      // actually runs.
      base::ProcessOptions copy = o;
      copy.argv[0] = script;
      return base::RunProcess(ctx, copy);
    };
  }
};

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run at the same time from sharing a directory.
    dir_ = fs::temp_directory_path() / fs::path("services-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call rewrites the same file, so the latest body serves every runner made earlier in the
  // same test.
  std::string Script(const std::string& body) {
    std::string path = (dir_ / "systemctl").string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path dir_;
};

TEST_F(SystemdTest, StartRunsSystemctlAndReportsItsOutputOnFailure) {
  ScriptRunner r{Script("echo starting\necho 'Unit corvaned.service not found.' >&2\nexit 5\n")};
  auto m = NewSystemd(r.Func());
  Output o = m->Start(base::Context::Background(), kDaemonUnit);
  ASSERT_EQ(r.argvs.size(), 1u);
  EXPECT_EQ(r.argvs[0], (std::vector<std::string>{"systemctl", "start", "corvaned.service"}));
  ASSERT_FALSE(o.ok());
  // Exit code 5 becomes the error "exit status 5", while out and err keep their trailing newlines.
  EXPECT_EQ(o.error->Message(), "exit status 5");
  EXPECT_EQ(o.out, "starting\n");
  EXPECT_EQ(o.err, "Unit corvaned.service not found.\n");
  // Combined joins "starting\n" and the stderr line and trims the white space around them, so only
  // the inner newline is left.
  EXPECT_EQ(o.Combined(), "starting\nUnit corvaned.service not found.");

  ScriptRunner ok{Script("exit 0\n")};
  EXPECT_TRUE(NewSystemd(ok.Func())->Start(base::Context::Background(), "x.service").ok());
}

TEST_F(SystemdTest, UserEnvironmentOfOurOwnAndOfAnotherUser) {
  // The fake listing holds the wanted variable among others, so the lookup has to pick it out by
  // name.
  ScriptRunner r{Script("echo 'HOME=/root'\necho 'NODE_EXTRA_CA_CERTS=/var/lib/corvane/shared/vantry.pem'\n")};
  auto m = NewSystemd(r.Func());
  // Passing our own euid takes the "--user"-only form, with no --machine.
  Output o = m->UserGetEnvironment(base::Context::Background(), ::geteuid(), "NODE_EXTRA_CA_CERTS");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.out, "/var/lib/corvane/shared/vantry.pem");
  EXPECT_EQ(r.argvs.back(), (std::vector<std::string>{"systemctl", "--user", "show-environment"}));

  ASSERT_TRUE(m->UserSetEnvironment(base::Context::Background(), ::geteuid(), "A", "b c").ok());
  // Name and value reach systemctl as one "A=b c" argument, so the space needs no quoting.
  EXPECT_EQ(r.argvs.back(), (std::vector<std::string>{"systemctl", "--user", "set-environment", "A=b c"}));

  if (::geteuid() != 65534) {
    // nobody exists on every Debian system.
    ASSERT_TRUE(m->UserSetEnvironment(base::Context::Background(), 65534, "A", "b").ok());
    EXPECT_EQ(r.argvs.back(),
              (std::vector<std::string>{"systemctl", "--user", "--machine=nobody@.host", "set-environment", "A=b"}));
  }
  // A user that does not exist is never handed to systemctl.
  std::size_t before = r.argvs.size();
  Output bad = m->UserGetEnvironment(base::Context::Background(), 4000000000u, "A");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(r.argvs.size(), before);
}

TEST_F(SystemdTest, UnitVerbsAndTheCLocaleForShow) {
  // The script prints the locale it was started with, so Show's output shows which values were
  // set.
  ScriptRunner r{Script("echo \"LANG=$LANG LC_ALL=$LC_ALL\"\n")};
  auto m = NewSystemd(r.Func());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(m->Stop(ctx, kDaemonUnit).ok());
  ASSERT_TRUE(m->DaemonReload(ctx).ok());
  ASSERT_TRUE(m->Enable(ctx, kHelperUnit).ok());
  Output shown = m->Show(ctx, kDaemonUnit, "ActiveState");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.out, "LANG=C LC_ALL=C\n");
  // Show puts the property as "--property=ActiveState" before the unit, as the last expected argv
  // shows.
  EXPECT_EQ(r.argvs, (std::vector<std::vector<std::string>>{
                         {"systemctl", "stop", "corvaned.service"},
                         {"systemctl", "daemon-reload"},
                         {"systemctl", "enable", "corvaneh.service"},
                         {"systemctl", "show", "--property=ActiveState", "corvaned.service"}}));
}

TEST_F(SystemdTest, UserUnitsOnlyForANameThatOwnsTheUid) {
  ScriptRunner r{Script("exit 0\n")};
  auto m = NewSystemd(r.Func());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(m->UserStart(ctx, User{65534, "nobody"}, "corvane.service").ok());
  EXPECT_EQ(r.argvs.back(),
            (std::vector<std::string>{"systemctl", "--user", "--machine=nobody@.host", "start", "corvane.service"}));
  ASSERT_TRUE(m->UserDaemonReload(ctx, User{65534, "nobody"}).ok());
  EXPECT_EQ(r.argvs.back(),
            (std::vector<std::string>{"systemctl", "--user", "--machine=nobody@.host", "daemon-reload"}));
  std::size_t before = r.argvs.size();
  // In each pair the name is not the account of its uid, including names that only contain or look
  // like "nobody"; every one must fail.
  for (const User& u :
       {User{65534, "root"}, User{0, "nobody"}, User{65534, "-nobody"}, User{65534, "nobody@.host"}, User{65534, ""}}) {
    Output o = m->UserStop(ctx, u, "corvane.service");
    EXPECT_FALSE(o.ok()) << u.name;
  }
  // A name holding spaces and "--" is refused along with the rest, before any command is built.
  EXPECT_FALSE(m->UserEnable(ctx, User{0, "nobody -- x"}, "u").ok());
  EXPECT_EQ(r.argvs.size(), before) << "nothing runs for a name that does not own the uid";
}

TEST(EnvironmentValueTest, ReadsPlainAndQuotedEntries) {
  const std::string listing =
      "LANG=C.UTF-8\n"
      "NODE_EXTRA_CA_CERTS_OLD=/x\n"
      "$'MSG=two\\nlines \\'q\\' \\x41\\101'\n"
      "\"SPACED=a \\\"b\\\"\"\n"
      "EMPTY=\n";
  EXPECT_EQ(EnvironmentValue(listing, "LANG"), "C.UTF-8");
  EXPECT_EQ(EnvironmentValue(listing, "MSG"), "two\nlines 'q' AA");
  EXPECT_EQ(EnvironmentValue(listing, "SPACED"), "a \"b\"");
  // Only a whole name matches: "NODE_EXTRA_CA_CERTS" does not match NODE_EXTRA_CA_CERTS_OLD, so
  // the result is "".
  EXPECT_EQ(EnvironmentValue(listing, "NODE_EXTRA_CA_CERTS"), "");
  EXPECT_EQ(EnvironmentValue(listing, "EMPTY"), "");
  // A quoted entry that is cut off after its backslash gives "" rather than failing.
  EXPECT_EQ(EnvironmentValue("$'\\", "X"), "");
  EXPECT_EQ(EnvironmentValue("", "X"), "");
}

TEST(FakeTest, RecordsCallsAndKeepsVariables) {
  Fake f;
  f.SetUserVariable(1000, "A", "1");
  EXPECT_EQ(f.UserGetEnvironment(base::Context::Background(), 1000, "A").out, "1");
  EXPECT_EQ(f.UserGetEnvironment(base::Context::Background(), 1001, "A").out, "");
  EXPECT_TRUE(f.UserSetEnvironment(base::Context::Background(), 1001, "A", "2").ok());
  EXPECT_EQ(f.UserGetEnvironment(base::Context::Background(), 1001, "A").out, "2");
  f.SetAnswer("start", Output{"", "boom", base::MakeError("exit status 1")});
  EXPECT_FALSE(f.Start(base::Context::Background(), "u").ok());
  auto calls = f.Calls();
  // SetUserVariable is not recorded; the five calls are get, get, set, get and start, so setenv is
  // at index 2 and start at index 4.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].verb, "setenv");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"A", "2"}));
  EXPECT_EQ(calls[4].verb, "start");

  f.SetAnswer("show", Output{"ActiveState=active\n", "", std::nullopt});
  // The queued answer is used once before the set one, so the first Show gives "inactive" and the
  // second "active".
  f.QueueAnswer("show", Output{"ActiveState=inactive\n", "", std::nullopt});
  EXPECT_EQ(f.Show(base::Context::Background(), "u", "ActiveState").out, "ActiveState=inactive\n");
  EXPECT_EQ(f.Show(base::Context::Background(), "u", "ActiveState").out, "ActiveState=active\n");
  EXPECT_TRUE(f.UserStop(base::Context::Background(), User{1000, "ann"}, "x.service").ok());
  EXPECT_EQ(f.Calls().back().verb, "user-stop");
  EXPECT_EQ(f.Calls().back().uid, 1000u);
  // User calls record the uid apart from the args, which hold the name and then the unit.
  EXPECT_EQ(f.Calls().back().args, (std::vector<std::string>{"ann", "x.service"}));
}

}  // namespace
}  // namespace corvane::services
