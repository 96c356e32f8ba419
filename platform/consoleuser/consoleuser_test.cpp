/*
 * Writes utmpx records to a per-process temporary file and runs FromUtmp over it. The cases cover
 * the newest console login winning, remote, ended and unknown-user sessions being skipped, and
 * hosts that start with a colon without being a local display. A last test checks that Fake
 * returns whatever it was set to.
 */
#include "platform/consoleuser/consoleuser.h"

#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::consoleuser {
namespace {

// Starts from a zeroed record; strncpy leaves a full field unterminated, which FromUtmp handles by
// bounding each field by its size.
utmpx Record(short type, const std::string& user, const std::string& line, const std::string& host, long sec) {
  utmpx r{};
  r.ut_type = type;
  std::strncpy(r.ut_user, user.c_str(), sizeof r.ut_user);
  std::strncpy(r.ut_line, line.c_str(), sizeof r.ut_line);
  std::strncpy(r.ut_host, host.c_str(), sizeof r.ut_host);
  // Only seconds are set; microseconds stay zero, so the order follows `sec`.
  r.ut_tv.tv_sec = static_cast<int32_t>(sec);
  return r;
}

class UtmpTest : public ::testing::Test {
 protected:
  void Write(const std::vector<utmpx>& recs) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& r : recs) out.write(reinterpret_cast<const char*>(&r), sizeof r);
  }
  // The destructor removes the file even when an assertion ends the test early.
  ~UtmpTest() override { ::unlink(path_.c_str()); }
  std::string path_ = "/tmp/consoleuser-test-" + std::to_string(::getpid()) + ".utmp";
};

TEST_F(UtmpTest, NewestConsoleLoginWinsAndRemoteOrEndedSessionsDoNot) {
  std::string me = ::getpwuid(::geteuid())->pw_name;
  std::string root = ::getpwuid(0)->pw_name;
  Write({
      Record(USER_PROCESS, root, "tty1", "", 100),
      Record(USER_PROCESS, me, "tty7", ":0", 200),
      Record(USER_PROCESS, root, "pts/3", "10.0.0.9", 300),   // remote, newer: not the console
      Record(DEAD_PROCESS, root, "tty2", "", 400),            // ended
      Record(USER_PROCESS, "no-such-user-xyz", "tty3", "", 500),  // unknown names are skipped
  });
  // The :0 login at 200 wins; the newer remote, ended and unknown-user records at 300, 400 and 500
  // are each skipped.
  EXPECT_EQ(FromUtmp(path_), ::geteuid());
  // "pts/0" comes from a remote host, and "ttyS0x" is not "tty" followed only by digits, so
  // nothing qualifies.
  Write({Record(USER_PROCESS, root, "pts/0", "host", 100), Record(USER_PROCESS, me, "ttyS0x", "", 200)});
  EXPECT_EQ(FromUtmp(path_), std::nullopt);
  Write({Record(USER_PROCESS, me, "console", "", 1)});
  EXPECT_EQ(FromUtmp(path_), ::geteuid());
  EXPECT_EQ(FromUtmp("/nonexistent/utmp"), std::nullopt);
}

// Hosts that begin with a colon without being a local display: SSH from IPv6 loopback or an
// IPv4-mapped address, and a screen window.
TEST_F(UtmpTest, OnlyLocalSeatsCount) {
  std::string me = ::getpwuid(::geteuid())->pw_name;
  const passwd* nobody = ::getpwnam("nobody");
  // Needs a second real user whose uid differs from this one, or the results could not tell the
  // two apart.
  if (!nobody || nobody->pw_uid == ::geteuid()) GTEST_SKIP() << "needs a user nobody other than this one";
  std::string other = nobody->pw_name;
  const uid_t other_uid = nobody->pw_uid;
  Write({
      Record(USER_PROCESS, me, "tty1", "", 100),
      Record(USER_PROCESS, other, "pts/1", "::1", 200),
      Record(USER_PROCESS, other, "pts/2", "::ffff:10.0.0.1", 300),
      Record(USER_PROCESS, other, "pts/3", ":S.0", 400),
      Record(USER_PROCESS, other, ":pts/4:S.0", "", 500),
      Record(USER_PROCESS, other, "tty2", "203.0.113.5", 600),
  });
  // Every "other" record is rejected: its host or line fails the local-display test, or tty2 has a
  // remote host, so the older tty1 login wins.
  EXPECT_EQ(FromUtmp(path_), ::geteuid());
  // A terminal inside the local display counts: its host names the display.
  Write({Record(USER_PROCESS, other, "tty1", "", 100), Record(USER_PROCESS, me, "pts/5", ":0.0", 200)});
  EXPECT_EQ(FromUtmp(path_), ::geteuid());
  // The line ":1" is itself a local display and is newer than tty1.
  Write({Record(USER_PROCESS, me, "tty1", "", 100), Record(USER_PROCESS, other, ":1", "", 200)});
  EXPECT_EQ(FromUtmp(path_), other_uid);
}

TEST(FakeTest, AnswersWhatItWasGiven) {
  Fake f;
  EXPECT_EQ(f.ConsoleUser(), std::nullopt);
  f.Set(1000);
  EXPECT_EQ(f.ConsoleUser(), 1000u);
}

}  // namespace
}  // namespace corvane::consoleuser
