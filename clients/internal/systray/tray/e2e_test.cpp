// The session as a program: the test entry against a scripted daemon on the real IPC transport,
// on the real clock, with the headless status item and with a StatusNotifierItem on a private
// session bus that gdbus reads and clicks.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/childprocess.h"
#include "clients/internal/systray/tray/testing_test.h"
#include "ipctransport/testutil.h"

namespace corvane::clients::tray::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fixture that runs the test entry program as a child: each test gets its own channel name and
// temporary root, and the scripted daemon is listening on that channel before the program starts.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A channel in the tests' own socket folder, which the session program inherits.
    channel_ = ipctransport::testing::UniqueName("tray-e2e");
    // The root is named after the unique channel, so concurrent runs do not share folders.
    root_ = fs::temp_directory_path() / channel_;
    fs::create_directories(root_ / "tmp");
    daemon_ = std::make_unique<ScriptedDaemon>(channel_);
  }
  void TearDown() override {
    // The program's handle is released before the daemon's, and both before the folder is removed.
    entry_.reset();
    daemon_.reset();
    fs::remove_all(root_);
  }
  // Runs the program through /usr/bin/env so each NAME=value in env is set for it alone; the
  // channel and tmp arguments always come before the test's own arguments.
  void Launch(std::vector<std::string> env, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {CORVANE_TRAY_TESTENTRY, "--channel", channel_, "--tmp", (root_ / "tmp").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    entry_ = std::make_unique<ipctransport::testing::Process>(argv);
  }

  std::string channel_;
  fs::path root_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::unique_ptr<ipctransport::testing::Process> entry_;
};

TEST_F(EntryTest, HeadlessSessionFromStartToShutdown) {
  // A named pipe serves as the program's input; opening it for writing blocks until the program
  // has opened it for reading.
  std::string fifo = (root_ / "input").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Launch({}, {"--native", "headless", "--input", fifo});

  // The handshake runs in order: full-status request, start with mode Discovery, another
  // full-status request, login token, signing certificate result and health check request, each
  // answering the status sent before it.
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusStartRequired));
  auto start = daemon_->Next();
  EXPECT_EQ(start.msg_type, ipc::MsgStartSession);
  EXPECT_THAT(start.data, HasSubstr("\"mode\":\"Discovery\""));
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusLoginRequired));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgLoginToken);
  daemon_->SendStatus(MakeStatus(ipc::StatusSigningCertRequired));
  auto cert = daemon_->Next();
  EXPECT_EQ(cert.msg_type, ipc::MsgSigningCertResult);
  EXPECT_EQ(cert.data, "SignCertInstalled");
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgHealthCheck);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));

  // The headless item prints its menu when asked, as a user without a desktop would see it.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  bool running = false;
  // The menu is requested every 100 ms, up to 200 times (about 20 s), because the Running status
  // may not be applied when the first request arrives.
  for (int i = 0; i < 200 && !running; ++i) {
    ASSERT_EQ(::write(w, "menu\n", 5), 5);
    running = entry_->AwaitOutput("- \"Running\"", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running) << entry_->Output();
  EXPECT_THAT(entry_->Output(), HasSubstr("- \"Running\" tooltip=\"api: https://api.example.test org: acme listen: "
                                          "127.0.0.1:3128\" image=png:"));

  // A shutdown from the daemon must end the program with exit code 0.
  daemon_->Send(ipc::MsgShutdown, "");
  EXPECT_EQ(entry_->Wait(), 0);
  ::close(w);
}

TEST_F(EntryTest, ShutdownBeforeAnyStatusItemExitsZero) {
  // Shutdown arrives before any status has built a status item; the program must still exit with
  // 0.
  Launch({}, {"--native", "headless"});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->Send(ipc::MsgShutdown, "");
  EXPECT_EQ(entry_->Wait(), 0);
}

// SIGTERM while a dialog is open: the dialog's program is ended and the client exits, instead
// of living on (holding the one-per-user lock) until someone answers.
TEST_F(EntryTest, TerminationClosesAnOpenDialog) {
  std::string pids = (root_ / "zenity.pids").string();
  std::string fake = (root_ / "zenity").string();
  // The fake dialog writes its own pid and its parent's pid to a side file and renames it into
  // place, so the reader never sees a half-written line, then execs a long sleep so it stays open
  // under the same pid.
  std::ofstream(fake) << "#!/bin/sh\necho \"$$ $PPID\" > " << pids << ".new && mv " << pids << ".new " << pids
                      << "\nexec sleep 600\n";
  // Made executable so it can be passed as the dialog program.
  fs::permissions(fake, fs::perms(0755));
  Launch({}, {"--native", "headless", "--zenity", fake});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  ipc::PopupMessage p;
  p.severity = "info";
  p.message = "Nobody will answer this";
  // The popup makes the program open a dialog through the fake.
  daemon_->Send(ipc::MsgPopup, *ipc::EncodeJSON(p));
  pid_t dialog = 0, client = 0;
  // Polls every 10 ms, up to 2000 times; until the file exists the read fails and dialog stays 0.
  for (int i = 0; i < 2000 && dialog == 0; ++i) {
    std::ifstream in(pids);
    in >> dialog >> client;
    if (dialog == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(dialog, 0) << "the dialog never opened";
  // SIGTERM goes to the process that started the dialog, as the fake recorded it.
  ASSERT_EQ(::kill(client, SIGTERM), 0);
  EXPECT_EQ(entry_->Wait(), 0) << "the client must end while its dialog is open";
  // Signal 0 only tests existence; a nonzero result means the dialog's pid is gone.
  EXPECT_NE(::kill(dialog, 0), 0) << "the dialog's program outlived the client";
}

// Asks a shell whether the program is on PATH; a shell that fails to run counts as absent.
bool Have(const std::string& program) {
  base::ProcessOptions po;
  po.argv = {"sh", "-c", "command -v " + program};
  auto r = base::RunProcess(base::Context::Background(), po);
  return r && r->Success();
}

// On a private session bus: gdbus reads the menu and clicks Quit, and the daemon is told.
TEST_F(EntryTest, StatusNotifierMenuClickedWithGdbus) {
  if (!Have("dbus-daemon") || !Have("gdbus")) GTEST_SKIP() << "dbus-daemon and gdbus are needed";
  // dbus-daemon prints its address on standard output; that line is read and its line ending
  // stripped.
  auto bus = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string address = bus->WaitForLine("unix:");
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  ASSERT_FALSE(address.empty());
  // Only the bus address is added to the environment, so the program joins this private bus.
  Launch({"DBUS_SESSION_BUS_ADDRESS=" + address}, {"--native", "sni"});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusStartRequired));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));
  EXPECT_EQ(daemon_->NextOf(ipc::MsgHealthCheck).msg_type, ipc::MsgHealthCheck);

  // Runs gdbus on the private bus with a minimal environment and a 30 s limit; a run that fails to
  // start yields an empty result, so the checks below fail on missing text.
  auto gdbus = [&](std::vector<std::string> args) {
    base::ProcessOptions po;
    po.argv = {"gdbus"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, po);
    return r ? *r : base::ProcessResult{};
  };
  // The item's bus name starts with this prefix; the full name is cut from ListNames' output up to
  // the closing quote.
  std::string name = "org.kde.StatusNotifierItem-";
  auto names = gdbus({"call", "-e", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                      "org.freedesktop.DBus.ListNames"});
  auto at = names.out.find(name);
  ASSERT_NE(at, std::string::npos) << names.out;
  name = names.out.substr(at, names.out.find('\'', at) - at);

  std::string layout;
  // GetLayout takes parent 0, depth -1 for the whole tree and an empty property list for all
  // properties; it is retried up to 100 times until the Running label appears.
  for (int i = 0; i < 100 && layout.find("'Running'") == std::string::npos; ++i) {
    layout = gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.GetLayout", "0", "--",
                    "-1", "[]"})
                 .out;
  }
  EXPECT_THAT(layout, HasSubstr("(1, {'label': <'Running'>, 'icon-data': <[byte 0x89, 0x50, 0x4e, 0x47"));
  EXPECT_THAT(layout, HasSubstr("{'label': <'Proxy: Enforced'>, 'enabled': <false>}"));
  // The panel gets the mark as a symbolic icon it can tint, found by name in our own folder,
  // and no white pixels that a host might draw instead.
  auto props = gdbus({"call", "-e", "-d", name, "-o", "/StatusNotifierItem", "-m", "org.freedesktop.DBus.Properties.GetAll",
                      "org.kde.StatusNotifierItem"});
  EXPECT_THAT(props.out, HasSubstr("'IconName': <'corvane-status-symbolic'>"));
  EXPECT_THAT(props.out, HasSubstr("'IconThemePath': <'" + (root_ / "tmp/icons").string() + "'>"));
  EXPECT_THAT(props.out, HasSubstr("'IconPixmap': <@a(iiay) []>"));
  std::ifstream svg(root_ / "tmp/icons/corvane-status-symbolic.svg");
  std::stringstream svg_text;
  svg_text << svg.rdbuf();
  EXPECT_THAT(svg_text.str(), HasSubstr("class=\"ColorScheme-Text\""));
  std::smatch m;
  // The Quit item's id is read from the layout rather than fixed, then sent with a clicked event.
  ASSERT_TRUE(std::regex_search(layout, m, std::regex(R"(\((\d+), \{'label': <'Quit'>)"))) << layout;
  auto click = gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.Event", m[1].str(),
                      "clicked", "<int32 0>", "0"});
  EXPECT_EQ(click.exit_code, 0) << click.err;
  // Clicking Quit must send MsgShutdown with an empty payload, after which the program exits with
  // 0.
  EXPECT_EQ(daemon_->NextOf(ipc::MsgShutdown).data, "");
  EXPECT_EQ(entry_->Wait(), 0);
}

}  // namespace
}  // namespace corvane::clients::tray::testing

namespace corvane::clients::tray::testing {
namespace {

// ---- the tray as a panel shows it: a packaged StatusNotifierItem host under Xvfb ----

// A screenshot of the whole X screen, read from xwd's dump (ZPixmap, 24 or 32 bits a pixel).
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB per pixel
  // Row-major, index y * width + x; there is no bounds check, so callers keep x and y inside the
  // screen.
  uint32_t At(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

// Reads big-endian header words (header size, pixmap format, width, height, byte order, bits per
// pixel, bytes per line, colour count) and accepts only format 2 at 24 or 32 bits.
std::optional<Screen> ParseXWD(const std::string& d) {
  auto u32 = [&](std::size_t off) {
    return (uint32_t(uint8_t(d[off])) << 24) | (uint32_t(uint8_t(d[off + 1])) << 16) |
           (uint32_t(uint8_t(d[off + 2])) << 8) | uint32_t(uint8_t(d[off + 3]));
  };
  // Fewer than 100 bytes cannot hold the header words read below, the last of which ends at byte
  // 80.
  if (d.size() < 100) return std::nullopt;
  uint32_t header = u32(0), format = u32(8), width = u32(16), height = u32(20), byte_order = u32(28),
           bpp = u32(44), bpl = u32(48), ncolors = u32(76);
  if (format != 2 || (bpp != 32 && bpp != 24) || width == 0 || height == 0) return std::nullopt;
  // Pixel data follows the header and a colour map of 12 bytes per entry.
  std::size_t data = header + std::size_t(ncolors) * 12;
  // A dump too short for height lines of bpl bytes is rejected, so the reads below stay inside d.
  if (d.size() < data + std::size_t(bpl) * height) return std::nullopt;
  Screen s{int(width), int(height), std::vector<uint32_t>(std::size_t(width) * height)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(&d[data + std::size_t(y) * bpl + std::size_t(x) * (bpp / 8)]);
      // Byte order 0 puts the least significant byte first, so the first three bytes give blue,
      // green, red; otherwise the last three are read backwards, e.g. at 32 bits bytes 3, 2, 1
      // give blue, green, red.
      uint32_t v = byte_order == 0 ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16)
                                   : (uint32_t(p[bpp / 8 - 1]) | uint32_t(p[bpp / 8 - 2]) << 8 |
                                      uint32_t(p[bpp / 8 - 3]) << 16);
      // At 32 bits the top byte is dropped.
      s.rgb[std::size_t(y) * width + x] = v & 0xFFFFFF;
    }
  }
  return s;
}

// Weights 0.3, 0.59 and 0.11 in integer math with each term truncated, so white gives 76 + 150 +
// 28 = 254 rather than 255, and black gives 0.
int Luma(uint32_t rgb) { return int((rgb >> 16) & 0xFF) * 3 / 10 + int((rgb >> 8) & 0xFF) * 59 / 100 + int(rgb & 0xFF) * 11 / 100; }

bool OnCI() {
  // Only the exact value "true" counts; any other value is treated as a local run.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Adds an 800x600 X server, a private session bus and a status notifier host that draws a 40-pixel
// white panel at the top; a missing tool fails the test on CI and skips it elsewhere.
class PanelTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    for (const char* p : {"Xvfb", "xwd", "xdotool", "dbus-daemon", "gtk-sni-tray-standalone"}) {
      if (!Have(p)) {
        if (OnCI()) FAIL() << p << " is missing: scripts/install-deps.sh installs it";
        GTEST_SKIP() << p << " is needed (scripts/install-deps.sh installs it)";
      }
    }
    // Xvfb writes its display number to descriptor 3, which the shell points at standard output
    // while its other output goes to /dev/null, so the first line read is the number.
    xvfb_ = base::testing::ChildProcess::Start(
        {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>&1 >/dev/null 2>&1"});
    std::string number = xvfb_->WaitForLine("");
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    bus_ = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = bus_->WaitForLine("unix:");
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    ASSERT_FALSE(address_.empty());
    // A white panel along the top: a white mark would vanish on it.
    host_ = base::testing::ChildProcess::Start(
        {"env", "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + address_, "GSETTINGS_BACKEND=memory",
         "NO_AT_BRIDGE=1", "XDG_DATA_DIRS=/usr/share", "gtk-sni-tray-standalone", "--watcher", "--top", "--color",
         "white", "--size", "40"});
  }
  // Returns no screen when xwd fails or its output is not a dump ParseXWD accepts.
  std::optional<Screen> Shot() {
    base::ProcessOptions po;
    po.argv = {"xwd", "-root", "-silent"};
    po.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto r = base::RunProcess(base::Context::Background(), po);
    if (!r || !r->Success()) return std::nullopt;
    return ParseXWD(r->out);
  }
  // Pixels of the panel (the top `bar` rows) that are not its white.
  static std::vector<std::pair<int, int>> Marks(const Screen& s, int bar) {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < bar && y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        // Only exact white counts as panel, so anti-aliased edge pixels count as marks too.
        if (s.At(x, y) != 0xFFFFFF) out.emplace_back(x, y);
      }
    }
    return out;
  }
  // Runs xdotool against the Xvfb display; a failing ASSERT here returns only from this helper,
  // not from the calling test.
  void Xdotool(std::vector<std::string> args) {
    base::ProcessOptions po;
    po.argv = {"xdotool"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto r = base::RunProcess(base::Context::Background(), po);
    ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Message());
  }

  std::unique_ptr<base::testing::ChildProcess> xvfb_, bus_, host_;
  std::string display_, address_;
};

// The item appears on the panel in a colour that stands out from a light panel, and a click
// opens its menu. Fails when the item or its menu is missing.
TEST_F(PanelTest, ItemIsVisibleOnALightPanelAndOpensItsMenu) {
  Launch({"DBUS_SESSION_BUS_ADDRESS=" + address_}, {"--native", "sni"});
  EXPECT_EQ(daemon_->Next().data, ipc::kProvideFullStatus);
  daemon_->SendStatus(MakeStatus(ipc::StatusStartRequired));
  EXPECT_EQ(daemon_->Next().msg_type, ipc::MsgStartSession);
  daemon_->SendStatus(MakeStatus(ipc::StatusRunning, FullConfig(), ipc::ComponentProxy, "Enforced"));
  EXPECT_EQ(daemon_->NextOf(ipc::MsgHealthCheck).msg_type, ipc::MsgHealthCheck);

  // Must match the --size given to the host.
  constexpr int kBar = 40;
  std::optional<Screen> shot;
  std::vector<std::pair<int, int>> marks;
  // A screenshot every 100 ms, up to 300 times, until at least 20 non-white panel pixels appear,
  // so one or two stray pixels do not count as the item.
  for (int i = 0; i < 300 && marks.size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shot = Shot();
    if (shot) marks = Marks(*shot, kBar);
  }
  ASSERT_TRUE(shot) << "no screenshot";
  ASSERT_GE(marks.size(), 20u) << "no status item on the panel; host said:\n" << host_->Output();
  // Tracks the darkest mark and the marks' bounding box; the clicks below aim at the box's centre.
  int darkest = 255, x0 = shot->width, x1 = 0, y0 = kBar, y1 = 0;
  for (auto [x, y] : marks) {
    darkest = std::min(darkest, Luma(shot->At(x, y)));
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  // White scores 254, so below 200 means the mark is clearly darker than the panel.
  EXPECT_LT(darkest, 200) << "the item's mark is too light to see on a white panel";

  // Below the panel the screen is the root window's black; a menu opens there.
  auto lit_below = [&](const Screen& s) {
    int n = 0;
    // Starts two rows below the panel so its lower edge is not counted.
    for (int y = kBar + 2; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) n += Luma(s.At(x, y)) > 128;
    }
    return n;
  };
  // Fewer than 100 lit pixels before any click means nothing is open yet, so light appearing later
  // can be credited to the click.
  ASSERT_LT(lit_below(*shot), 100) << "something is open already";
  int lit = 0;
  // Up to three tries, left, right and then left again, each followed by up to 5 s of screenshots
  // until at least 2000 pixels below the panel are lit.
  for (int attempt = 0; attempt < 3 && lit < 2000; ++attempt) {
    Xdotool({"mousemove", std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2)});
    Xdotool({"click", attempt == 1 ? "3" : "1"});
    for (int i = 0; i < 50 && lit < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto s = Shot()) lit = lit_below(*s);
    }
  }
  EXPECT_GE(lit, 2000) << "the item's menu did not open";
}

}  // namespace
}  // namespace corvane::clients::tray::testing
