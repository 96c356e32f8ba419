/*
 * Tests the tray package from the pure menu model up to a live item. They cover the model's change
 * kinds, depth-first lookup and text rendering, PNG decoding and scaling into pixmaps, and the
 * headless item's direct and scripted clicks. They also run the StatusNotifierItem on a private
 * dbus-daemon, read its dbusmenu over gdbus and watch its signals with dbus-monitor and a python
 * panel. The headless and bus tests run the item's loop on a second thread and wait for ready
 * before any menu call, since the calls are carried to that loop.
 */
#include "platform/tray/tray.h"

#include <png.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/process.h"
#include "base/testing/childprocess.h"
#include "platform/tray/model.h"
#include "platform/tray/pixmap.h"

namespace corvane::tray {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the model ----

TEST(MenuModel, ItemsSubmenusSeparatorsAndOrphans) {
  // A new id yields kLayout, a known id yields kProperties, and an item whose parent is unknown
  // yields kNone.
  MenuModel m;
  EXPECT_EQ(m.AddOrUpdate({.id = 1, .title = "Status"}), MenuModel::Change::kLayout);
  EXPECT_EQ(m.AddOrUpdate({.id = 2, .parent_id = 1, .title = "IPC: Initializing", .disabled = true}),
            MenuModel::Change::kLayout);
  m.AddSeparator(3);
  m.AddOrUpdate({.id = 4, .title = "Quit", .tooltip = "Stop the agent"});
  // An update keeps the position and changes what it carries.
  EXPECT_EQ(m.AddOrUpdate({.id = 1, .title = "Running", .checked = true}), MenuModel::Change::kProperties);
  // Its parent is unknown: kept nowhere that is shown.
  EXPECT_EQ(m.AddOrUpdate({.id = 5, .parent_id = 99, .title = "lost"}), MenuModel::Change::kNone);
  // The orphan is not reachable by Find either, so later visibility or image calls on id 5 would
  // also report kNone.
  EXPECT_EQ(m.Find(5), nullptr);
  EXPECT_EQ(m.SetVisible(42, false), MenuModel::Change::kNone);
  EXPECT_EQ(m.SetItemImage(42, "x"), MenuModel::Change::kNone);
  // Item 4 is hidden, so it appears in the render with hidden items and is dropped from the other.
  m.SetVisible(4, false);
  m.SetItemImage(1, "png-bytes");
  // The namer turns image bytes into a short name for the render; here only "png-bytes" has one.
  // The status item itself has no image, hence "image=none" on the first line.
  auto namer = [](std::string_view png) { return png == "png-bytes" ? std::string("green") : std::string(); };
  // The update of item 1 replaced its title and checked flag but kept its child, which is still
  // indented under it.
  EXPECT_EQ(m.Render(namer, true),
            "item image=none\n"
            "- \"Running\" image=green checked\n"
            "  - \"IPC: Initializing\" disabled\n"
            "----\n"
            "- \"Quit\" tooltip=\"Stop the agent\" hidden\n");
  EXPECT_EQ(m.Render(namer, false),
            "item image=none\n"
            "- \"Running\" image=green checked\n"
            "  - \"IPC: Initializing\" disabled\n"
            "----\n");
}

// Three nested levels under item 1 check that the search goes below the first submenu level, and
// item 4 checks that a later top-level item is still found.
TEST(MenuModel, FindSearchesThisMenuFirstThenSubmenusDepthFirst) {
  MenuModel m;
  m.AddOrUpdate({.id = 1, .title = "a"});
  m.AddOrUpdate({.id = 2, .parent_id = 1, .title = "a.1"});
  m.AddOrUpdate({.id = 3, .parent_id = 2, .title = "a.1.1"});
  m.AddOrUpdate({.id = 4, .title = "b"});
  ASSERT_NE(m.Find(3), nullptr);
  EXPECT_EQ(m.Find(3)->title, "a.1.1");
  EXPECT_EQ(m.Find(4)->title, "b");
  // A separator is a top-level line even when the last item sits in a submenu.
  m.AddSeparator(5);
  // The separator added after items in nested submenus is appended to the top-level list, not to
  // the deepest submenu.
  EXPECT_TRUE(m.TopLevel().back()->separator);
}

// ---- images ----

std::string EncodePNG(int w, int h, const std::vector<uint8_t>& rgba) {
  // libpng's simplified API writes in two passes: a call with a null buffer reports the size, and
  // the second call fills a buffer of that size. A row stride of 0 lets libpng derive it from the
  // width and format.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call may report a smaller size than the first, so the string is cut to it.
  out.resize(size);
  return out;
}

TEST(Pixmap, ScaledImagesAreArgbInNetworkOrderWithoutColourFromTransparentPixels) {
  // 4x4: the left half opaque red, the right half transparent (its colour must not bleed).
  std::vector<uint8_t> px;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      if (x < 2) {
        px.insert(px.end(), {0xFF, 0x00, 0x00, 0xFF});
      } else {
        px.insert(px.end(), {0x00, 0xFF, 0x00, 0x00});
      }
    }
  }
  auto img = DecodePNG(EncodePNG(4, 4, px));
  ASSERT_TRUE(img) << img.error().Message();
  // Of the requested sizes 1, 2, 4 and 16, only 16 exceeds the 4-pixel image, so three pixmaps
  // remain in request order: pms[0] is 1 pixel wide and pms[1] is 2.
  auto pms = ToPixmaps(*img, {1, 2, 4, 16});
  ASSERT_EQ(pms.size(), 3u) << "larger than the image is left out";
  EXPECT_EQ(pms[1].width, 2);
  // A 2x2 pixmap holds 4 pixels of 4 bytes each, 16 bytes in all.
  EXPECT_EQ(pms[1].argb, std::string("\xFF\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF\x00\x00\x00\x00\x00\x00", 16));
  EXPECT_EQ(pms[0].argb, std::string("\x80\xFF\x00\x00", 4));
  EXPECT_FALSE(DecodePNG("not a png"));
}

// ---- headless ----

TEST(HeadlessItem, ClicksReachTheLoopOnlyForShownEnabledItems) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::Chan<std::string> out(64);
  // The pipe's read end is the item's command input, and the test writes the script into the other
  // end. Output lines go into a channel of 64 through TrySend, which does not block.
  auto item = NewHeadless({.output = [&](std::string_view l) { out.TrySend(std::string(l)); }, .input_fd = fds[0]});
  base::Chan<uint32_t> clicks(8);
  base::Signal ready, exited;
  std::thread::id loop_thread;
  std::thread runner([&] {
    auto r = item->Run({.ready = [&] { ready.Notify(); }, .exit = [&] { exited.Notify(); },
                        .selected = [&](uint32_t id) {
                          // The id of the thread delivering selected, checked below to differ from
                          // the test thread. It is read only after the channel receive, which
                          // orders the write before the read.
                          loop_thread = std::this_thread::get_id();
                          clicks.TrySend(id);
                        }});
    EXPECT_TRUE(r);
  });
  auto ctx = base::Context::Background();
  // Menu calls are made only after ready, so they reach a running loop.
  ASSERT_TRUE(ready.Wait(ctx));
  item->AddOrUpdateMenuItem({.id = 1, .title = "Status"});
  item->AddOrUpdateMenuItem({.id = 2, .parent_id = 1, .title = "IPC: Connected", .disabled = true});
  item->AddSeparator(3);
  item->AddOrUpdateMenuItem({.id = 4, .title = "Reload"});
  item->AddOrUpdateMenuItem({.id = 5, .title = "Quit"});
  item->HideMenuItem(4);

  // Each rejected click returns false at once and sends nothing. The next Recv therefore sees only
  // the click on item 1.
  EXPECT_FALSE(item->Click(2)) << "disabled";
  EXPECT_FALSE(item->Click(4)) << "hidden";
  EXPECT_FALSE(item->Click(3)) << "separator";
  EXPECT_FALSE(item->Click(77)) << "unknown";
  // Item 1 has a submenu child and is still clickable, because it is shown and enabled.
  EXPECT_TRUE(item->Click(1));
  EXPECT_EQ(clicks.Recv(ctx).value(), 1u);
  EXPECT_NE(loop_thread, std::this_thread::get_id());

  // The same through the command script.
  std::string script = "click Reload\nclick Qu\nclick #1\nmenu\n";
  ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // Each script click prints its result line before the click reaches the selected callback.
  EXPECT_EQ(out.Recv(ctx).value(), "no such item: Reload");
  EXPECT_EQ(out.Recv(ctx).value(), "clicked Qu");
  EXPECT_EQ(clicks.Recv(ctx).value(), 5u);
  EXPECT_EQ(out.Recv(ctx).value(), "clicked #1");
  EXPECT_EQ(clicks.Recv(ctx).value(), 1u);
  std::vector<std::string> menu;
  // The shown menu has five lines because the hidden Reload item is left out.
  for (int i = 0; i < 5; ++i) menu.push_back(out.Recv(ctx).value());
  EXPECT_EQ(menu, (std::vector<std::string>{"item image=none", "- \"Status\"", "  - \"IPC: Connected\" disabled",
                                            "----", "- \"Quit\""}));
  item->Quit();
  runner.join();
  // Drain is true here because the exit callback ran before Run returned, and the join waits for
  // that.
  EXPECT_TRUE(exited.Drain());
  EXPECT_FALSE(item->Click(1)) << "the loop has ended";
  ::close(fds[1]);
  ::close(fds[0]);
}

// ---- StatusNotifierItem on a private session bus, with gdbus and a python3-dbus panel ----

bool Have(const std::string& program) {
  // `command -v` through the shell exits with success only when the program is on PATH.
  base::ProcessOptions po;
  po.argv = {"sh", "-c", "command -v " + program};
  auto r = base::RunProcess(base::Context::Background(), po);
  return r && r->Success();
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus tests are skipped, not failed, on machines without these programs.
    if (!Have("dbus-daemon") || !Have("gdbus")) {
      GTEST_SKIP() << "dbus-daemon and gdbus are needed (scripts/install-deps.sh installs them)";
    }
    // --print-address=1 makes the daemon write its address to standard output. Line endings are
    // stripped from the address before use.
    bus_ = base::testing::ChildProcess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = bus_->WaitForLine("unix:");
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    ASSERT_FALSE(address_.empty()) << bus_->Output();
    // The item is pointed at the private bus, not at the user's session bus.
    item_ = NewStatusNotifier({.bus_address = address_});
    runner_ = std::thread([this] {
      auto r = item_->Run({.ready = [this] { ready_.Notify(); }, .exit = [this] { exited_.Notify(); },
                           .selected = [this](uint32_t id) { clicks_.TrySend(id); }});
      EXPECT_TRUE(r) << r.error().Message();
    });
    // SetUp returns only after ready, so each test starts with the item already on the bus.
    ASSERT_TRUE(ready_.Wait(base::Context::Background()));
    // A prefix of the item's well-known name. ItemName finds the full name, which continues past
    // the trailing dash.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    // A test that already ended the loop has joined the runner. TearDown then finds it not
    // joinable and does not quit again.
    if (runner_.joinable()) {
      item_->Quit();
      runner_.join();
    }
  }

  base::ProcessResult Gdbus(std::vector<std::string> args) {
    base::ProcessOptions po;
    po.argv = {"gdbus"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    // Each gdbus call sees only the private bus address and a fixed PATH, and a 30-second timeout
    // ends a call that hangs.
    po.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, po);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }
  // The well-known name our item owns on the bus.
  std::string ItemName() {
    auto r = Gdbus({"call", "-e", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                    "org.freedesktop.DBus.ListNames"});
    // ListNames prints names in single quotes, so the name runs from the prefix up to the next
    // quote. When no name has the prefix, ItemName returns an empty string.
    auto at = r.out.find(name_);
    if (at == std::string::npos) return "";
    auto end = r.out.find('\'', at);
    return r.out.substr(at, end - at);
  }

  std::unique_ptr<base::testing::ChildProcess> bus_;
  std::string address_;
  std::unique_ptr<Native> item_;
  std::thread runner_;
  base::Signal ready_, exited_;
  base::Chan<uint32_t> clicks_{8};
  std::string name_;
};

TEST_F(StatusNotifierTest, GdbusReadsTheLayoutAndClicksReachTheClient) {
  item_->AddOrUpdateMenuItem({.id = 1, .title = "Running (p_1)"});
  item_->AddOrUpdateMenuItem({.id = 2, .parent_id = 1, .title = "IPC: Connected", .disabled = true});
  item_->AddSeparator(3);
  item_->AddOrUpdateMenuItem({.id = 4, .title = "Reload"});
  item_->AddOrUpdateMenuItem({.id = 5, .title = "Quit"});
  item_->HideMenuItem(4);
  std::string name = ItemName();
  ASSERT_THAT(name, StartsWith(name_));

  // GetLayout is asked for parent 0 at depth -1 with an empty property list. That returns the
  // whole tree with every property set on each item.
  auto layout = Gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.GetLayout", "0",
                       "--", "-1", "[]"});
  ASSERT_EQ(layout.exit_code, 0) << layout.err;
  // Item 1's underscore comes back doubled, since dbusmenu labels treat a single underscore as an
  // access-key mark. Hidden item 4 is listed with visible false, and disabled item 2 with enabled
  // false.
  EXPECT_EQ(layout.out,
            "(uint32 5, (0, {'children-display': <'submenu'>}, ["
            "<(1, {'label': <'Running (p__1)'>, 'children-display': <'submenu'>}, "
            "[<(2, {'label': <'IPC: Connected'>, 'enabled': <false>}, @av [])>])>, "
            "<(3, {'type': <'separator'>}, @av [])>, "
            "<(4, {'label': <'Reload'>, 'visible': <false>}, @av [])>, "
            "<(5, {'label': <'Quit'>}, @av [])>]))\n");

  // Depth 0 from item 1: no children.
  auto shallow = Gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.GetLayout", "1",
                        "0", "['label']"});
  // From item 1 at depth 0, no children are returned. Only the requested label property is sent,
  // so children-display is not included.
  EXPECT_EQ(shallow.out, "(uint32 5, (1, {'label': <'Running (p__1)'>}, @av []))\n");

  // Clicks on a disabled, a hidden and a separator item do nothing; the enabled one arrives
  // first, so none of the others was delivered.
  for (const char* id : {"2", "4", "3", "5"}) {
    auto ev = Gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.Event", id, "clicked",
                     "<int32 0>", "0"});
    EXPECT_EQ(ev.exit_code, 0) << ev.err;
  }
  EXPECT_EQ(clicks_.Recv(base::Context::Background()).value(), 5u);
  EXPECT_FALSE(clicks_.TryRecv());

  auto unknown = Gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m", "com.canonical.dbusmenu.Event", "99",
                        "clicked", "<int32 0>", "0"});
  // An unknown id is answered with a D-Bus error, not ignored, so gdbus exits with a nonzero code.
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_THAT(unknown.err, HasSubstr("unknown menu item 99"));

  auto props = Gdbus({"call", "-e", "-d", name, "-o", "/MenuBar", "-m",
                      "com.canonical.dbusmenu.GetGroupProperties", "[2, 5, 42]", "['enabled']"});
  // Unknown id 42 is left out of the reply. Item 5 is enabled, and the reply holds no enabled
  // entry for it, only for item 2.
  EXPECT_EQ(props.out, "([(2, {'enabled': <false>}), (5, {})],)\n");

  item_->Quit();
  runner_.join();
  EXPECT_TRUE(exited_.Drain());
}

TEST_F(StatusNotifierTest, ChangesAreAnnouncedAndThePanelRegistersTheItem) {
  item_->AddOrUpdateMenuItem({.id = 1, .title = "Initializing Agent"});
  std::string name = ItemName();
  ASSERT_FALSE(name.empty());
  // dbus-monitor (libdbus) sees what the panel would: it becomes a monitor, dropping its name.
  auto monitor = base::testing::ChildProcess::Start(
      {"stdbuf", "-oL", "dbus-monitor", "--address", address_, "type='signal',path='/MenuBar'",
       "type='signal',path='/StatusNotifierItem'"});
  // dbus-monitor signals that it has become a monitor by losing its name. Changes made after this
  // line are sure to be seen.
  ASSERT_FALSE(monitor->WaitForLine("NameLost").empty()) << monitor->Output();
  item_->AddOrUpdateMenuItem({.id = 1, .title = "Running"});
  // Retitling an existing id is a property change, so only ItemsPropertiesUpdated is sent,
  // carrying the new label.
  EXPECT_FALSE(monitor->WaitForLine("member=ItemsPropertiesUpdated").empty()) << monitor->Output();
  EXPECT_FALSE(monitor->WaitForLine("string \"Running\"").empty()) << monitor->Output();
  item_->AddOrUpdateMenuItem({.id = 2, .title = "Quit"});
  EXPECT_FALSE(monitor->WaitForLine("member=LayoutUpdated").empty()) << monitor->Output();
  // The first uint32 after LayoutUpdated is the revision the signal carries, which is 2 after the
  // second item.
  EXPECT_THAT(monitor->WaitForLine("uint32"), HasSubstr("uint32 2"));

  // A 32x32 opaque green image: hosts get it at 16, 22, 24 and 32 pixels.
  std::vector<uint8_t> px;
  for (int i = 0; i < 32 * 32; ++i) px.insert(px.end(), {0x00, 0xFF, 0x00, 0xFF});
  // The 32-pixel image is scaled to the four sizes the watcher reports below.
  item_->SetIcon(EncodePNG(32, 32, px), true);
  EXPECT_FALSE(monitor->WaitForLine("member=NewIcon").empty()) << monitor->Output();

  // The panel appears after the item: the item registers with it by itself.
  auto watcher = base::testing::ChildProcess::Start(
      {"env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "/usr/bin/python3",
       std::string(std::getenv("CORVANE_SOURCE_DIR") ? std::getenv("CORVANE_SOURCE_DIR") : ".") +
           "/platform/tray/testdata/watcher.py"});
  // The watcher starts after the item, so the registration it sees comes from the item on its own.
  // The item line checks the default id and title, the /MenuBar menu path, and that the first
  // pixel of the first pixmap is the opaque green of the input.
  EXPECT_THAT(watcher->WaitForLine("registered"), HasSubstr("registered " + name)) << watcher->Output();
  EXPECT_THAT(watcher->WaitForLine("item "),
              HasSubstr("item id=corvane title=Corvane menu=/MenuBar is-menu=True pixmaps=16x16,22x22,24x24,32x32 "
                        "first=ff00ff00"))
      << watcher->Output();
}

TEST(StatusNotifier, NoSessionBusMeansNoItemAndNoReady) {
  auto item = NewStatusNotifier({.bus_address = "unix:path=/nonexistent/bus"});
  bool ready = false;
  // Run fails at once, without a loop, so it is called on the test thread.
  auto r = item->Run({.ready = [&] { ready = true; }});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("unable to connect to the session bus"));
  EXPECT_FALSE(ready);
  // Calls after a failed start only keep the model.
  item->AddOrUpdateMenuItem({.id = 1, .title = "x"});
  // With no loop, the menu calls still update the model that Render prints.
  EXPECT_EQ(item->Render(true), "item image=none\n- \"x\"\n");
}

}  // namespace
}  // namespace corvane::tray
