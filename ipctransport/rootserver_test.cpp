// A client that hands root's work to its server (the menu-bar client to the daemon) talks only
// to a server that runs as root, with a root socket in a folder only root can change.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/tempdir.h"
#include "ipctransport/client.h"
#include "ipctransport/server.h"
#include "ipctransport/testutil.h"

namespace corvane::ipctransport {
namespace {

namespace fs = std::filesystem;
using testing::IsError;
using testing::IsState;
using testing::Process;
using testing::ReadUntil;
using testing::UniqueName;

constexpr uid_t kNobody = 65534;

// A listening socket at path, owned by owner.
void MakeSocket(const std::string& path, uid_t owner) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

TEST(CheckRootServer, ServerSocketAndFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root and of another user";
  struct Case {
    const char* name;
    uid_t server;
    uid_t socket_owner;
    uid_t dir_owner;
    mode_t dir_mode;
    bool ok;
  } cases[] = {
      {"root in a root folder", 0, 0, 0, 0755, true},
      {"root in a sticky shared folder like /tmp", 0, 0, 0, 01777, true},
      {"server runs as another user", kNobody, 0, 0, 0755, false},
      {"socket of another user", 0, kNobody, 0, 0755, false},
      {"folder of another user", 0, 0, kNobody, 0755, false},
      {"folder anyone may change", 0, 0, 0, 0777, false},
      {"folder the group may change", 0, 0, 0, 0775, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = base::testing::ShortTempDir("rootcheck");  // short whatever TMPDIR is
    ASSERT_FALSE(dir.empty());
    std::string sock = (dir / "corvane.sock").string();
    MakeSocket(sock, c.socket_owner);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    auto r = CheckRootServer(sock, c.server);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_NE(r.error().Message().find("refusing to talk to " + sock), std::string::npos);
    }
    fs::remove_all(dir);
  }
  EXPECT_FALSE(CheckRootServer("/nonexistent/corvane.sock", 0));
}

// The independent Python server, run as nobody in /tmp: the client refuses it before the
// handshake and never reports itself connected.
TEST(RootServer, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  // The socket folder is root's: nobody's server gets a folder of its own inside it.
  std::string folder = UniqueName("nobody");
  fs::path dir = fs::path(SocketPath(folder)).parent_path() / folder;
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto name = folder + "/server";
  std::string script = testing::SourceDir() + "/tests/fixtures/ipcpeer/ipcpeer.py";
  Process peer({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", script, "server",
                SocketPath(name)});
  ASSERT_TRUE(peer.AwaitOutput("listening")) << peer.Output();

  ClientOptions opts;
  opts.retry_timer = std::chrono::seconds(1);
  opts.require_root_server = true;
  testing::LogCapture logs;
  auto c = StartClient(base::Context::Background(), name, opts);
  ASSERT_TRUE(c);
  auto refused = ReadUntil(**c, IsError("not root"));
  ASSERT_TRUE(refused) << "no refusal reported";
  EXPECT_NE((*c)->StatusCode(), StateConnected);
  EXPECT_TRUE(logs.Has("Refusing to talk to the IPC server"));
  (*c)->Close();

  ::unlink(SocketPath(name).c_str());
}

}  // namespace
}  // namespace corvane::ipctransport
