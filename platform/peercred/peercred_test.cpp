#include "platform/peercred/peercred.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace corvane::peercred {
namespace {

// One byte with room for one descriptor (SCM_RIGHTS).
struct FdMessage {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
  }
};

bool SendFd(int sock, int fd) {
  FdMessage m;
  cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  return ::sendmsg(sock, &m.msg, 0) == 1;
}

int RecvFd(int sock) {
  FdMessage m;
  if (::recvmsg(sock, &m.msg, 0) != 1 || CMSG_FIRSTHDR(&m.msg) == nullptr) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.msg)), sizeof(int));
  return fd;
}

TEST(PeerCred, GroupDatabase) {
  EXPECT_EQ(GroupID("root"), std::optional<gid_t>(0));
  EXPECT_EQ(GroupID("no-such-group-anywhere"), std::nullopt);
  auto root = UserGroups(0, 0);
  EXPECT_NE(std::find(root.begin(), root.end(), 0u), root.end());
  // A uid without a passwd entry has no database groups.
  EXPECT_TRUE(UserGroups(4000000000u, 4000000000u).empty());
  EXPECT_EQ(LookupUser(0)->name, "root");
  EXPECT_EQ(LookupUser(4000000000u), std::nullopt);
}

TEST(PeerCred, OwnProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto c = Of(sv[0]);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->pid, ::getpid());
  EXPECT_EQ(c->uid, ::getuid());
  EXPECT_TRUE(c->InGroup(::getgid()));
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_FALSE(Of(-1).has_value());
}

// A peer that runs as another user with a supplementary group: the kernel's record and the
// user database both reach the server.
TEST(PeerCred, OtherUserWithSupplementaryGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch the peer to another user";
  constexpr uid_t kUser = 65534;     // nobody
  constexpr gid_t kPrimary = 65534;  // nogroup
  constexpr gid_t kExtra = 4242;     // in no database entry
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The credentials of a socketpair are fixed when it is made, so the child connects anew
    // through a second pair end it makes after switching users.
    ::close(sv[0]);
    gid_t extra = kExtra;
    if (::setgroups(1, &extra) != 0 || ::setgid(kPrimary) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(3);
    // Hand the peer end to the parent over the original socket.
    if (!SendFd(sv[1], pair[0])) ::_exit(4);
    char done;
    (void)::read(ready[0], &done, 1);
    ::_exit(0);
  }
  ::close(sv[1]);
  int fd = RecvFd(sv[0]);
  ASSERT_GE(fd, 0);
  // The peer of the received end is the end the child kept; both were made as nobody.
  auto c = Of(fd);
  (void)::write(ready[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->uid, kUser);
  EXPECT_EQ(c->gid, kPrimary);
  EXPECT_TRUE(c->InGroup(kExtra));
  EXPECT_TRUE(c->InGroup(kPrimary));
  EXPECT_FALSE(c->InGroup(0));
  ::close(fd);
  ::close(sv[0]);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace corvane::peercred
