#include "statusbar/statusbar.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/select.h"
#include "internal/logging/logtest/logtest.h"

namespace corvane::statusbar {
namespace {

// The headless item, counting the calls that must happen once.
class CountingNative final : public tray::Native {
 public:
  CountingNative() : inner_(tray::NewHeadless()) {}
  base::Status Run(tray::Callbacks cb) override {
    loop_thread_ = std::this_thread::get_id();
    return inner_->Run(std::move(cb));
  }
  void AddOrUpdateMenuItem(const tray::ItemSpec& m) override { inner_->AddOrUpdateMenuItem(m); }
  void AddSeparator(uint32_t id) override { inner_->AddSeparator(id); }
  void HideMenuItem(uint32_t id) override { inner_->HideMenuItem(id); }
  void ShowMenuItem(uint32_t id) override { inner_->ShowMenuItem(id); }
  void SetIcon(std::string_view png, bool t) override {
    icon_template = t;
    inner_->SetIcon(png, t);
  }
  void SetSymbolicIcon(std::string_view name, std::string_view svg) override { inner_->SetSymbolicIcon(name, svg); }
  void SetMenuItemIcon(std::string_view png, uint32_t id, bool t) override { inner_->SetMenuItemIcon(png, id, t); }
  void SetTitle(std::string_view t) override { inner_->SetTitle(t); }
  void SetTooltip(std::string_view t) override { inner_->SetTooltip(t); }
  void SetRemovalAllowed(bool a) override { inner_->SetRemovalAllowed(a); }
  void Quit() override {
    ++quits;
    inner_->Quit();
  }
  std::string Render(bool h) override { return inner_->Render(h); }
  bool Click(uint32_t id) { return inner_->Click(id); }

  std::atomic<int> quits{0};
  bool icon_template = false;
  std::thread::id loop_thread_;

 private:
  std::unique_ptr<tray::Headless> inner_;
};

class BarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = std::make_unique<CountingNative>();
    native_ = n.get();
    bar_ = std::make_unique<Bar>(std::move(n));
  }
  // Runs the bar on its own thread; the ready action runs `ready` and reports its thread.
  void Start(std::function<void()> ready = {}) {
    runner_ = std::thread([this, ready] {
      auto r = bar_->Run(
          [this, ready] {
            ready_thread_ = std::this_thread::get_id();
            if (ready) ready();
            ready_.Notify();
          },
          [this] { exited_.Notify(); });
      EXPECT_TRUE(r);
    });
    ASSERT_TRUE(ready_.Wait(base::Context::Background()));
  }
  void TearDown() override {
    bar_->Quit();
    if (runner_.joinable()) runner_.join();
  }

  CountingNative* native_;
  std::unique_ptr<Bar> bar_;
  std::thread runner_;
  base::Signal ready_, exited_;
  std::thread::id ready_thread_;
};

TEST_F(BarTest, IdsComeFromOneCounterAndUpdatesStayInPlace) {
  MenuItem* status = nullptr;
  MenuItem* ipc = nullptr;
  MenuItem* quit = nullptr;
  // The ready action builds the menu: it may call operations that wait for the loop.
  Start([&] {
    status = bar_->AddMenuItem("Initializing Agent", "");
    ipc = status->AddSubMenuItem("IPC: Initializing", "");
    bar_->AddSeparator();
    quit = bar_->AddMenuItem("Quit", "Stop the agent and quit application");
  });
  EXPECT_NE(ready_thread_, native_->loop_thread_);
  EXPECT_EQ(status->ID(), 1u);
  EXPECT_EQ(ipc->ID(), 2u);
  EXPECT_EQ(quit->ID(), 4u) << "the separator took id 3";

  ipc->Disable();
  EXPECT_TRUE(ipc->Disabled());
  status->SetTitle("Running");
  status->SetTooltip("api: x");
  ipc->Hide();
  EXPECT_EQ(native_->Render(true),
            "item image=none\n"
            "- \"Running\" tooltip=\"api: x\"\n"
            "  - \"IPC: Initializing\" disabled hidden\n"
            "----\n"
            "- \"Quit\" tooltip=\"Stop the agent and quit application\"\n");
  ipc->Show();
  ipc->Enable();
  EXPECT_FALSE(ipc->Disabled());
  EXPECT_EQ(ipc->Title(), "IPC: Initializing") << "hiding never touched the record";
  bar_->SetTemplateIcon("template", "regular");
  EXPECT_TRUE(native_->icon_template);
  status->SetIcon("dot");
  EXPECT_NE(native_->Render(false).find("- \"Running\" tooltip=\"api: x\" image=png:"), std::string::npos);
}

TEST_F(BarTest, ClicksReachOnlyAWaitingReceiver) {
  Start();
  MenuItem* a = bar_->AddMenuItem("A", "");
  MenuItem* b = bar_->AddMenuItem("B", "");
  auto ctx = base::Context::Background();

  // Nobody waits on A: its click is dropped, not kept for later.
  ASSERT_TRUE(native_->Click(a->ID()));
  // Clicks are dispatched in order on the loop: once one of B's arrives, A's was dispatched
  // before it. B is clicked until its waiter has one (clicks before it waits are dropped).
  std::atomic<bool> got_b{false};
  std::thread waiter([&] {
    EXPECT_TRUE(b->ClickedCh().Recv(ctx));
    got_b = true;
  });
  while (!got_b) {
    native_->Click(b->ID());
    std::this_thread::yield();
  }
  waiter.join();
  // Waits in one select on the items, as the client's button loop does, while another thread
  // keeps clicking `clicked`: the index of the case that got a click.
  auto select_while_clicking = [&](MenuItem* clicked, MenuItem* first, MenuItem* second) {
    std::atomic<bool> done{false};
    std::thread clicker([&] {
      while (!done) {
        native_->Click(clicked->ID());
        std::this_thread::yield();
      }
    });
    std::size_t which = base::Select(base::RecvCase(first->ClickedCh()), base::RecvCase(second->ClickedCh()));
    done = true;
    clicker.join();
    return which;
  };
  // A receiver that now waits on A and B together, A listed first so that it wins whenever it
  // is ready, gets B's next click: A's earlier click was not kept anywhere for it.
  EXPECT_EQ(select_while_clicking(b, a, b), 1u) << "A's click was kept for a later receiver";

  // C is never clicked (B may still have clicks of the loop above on their way).
  MenuItem* c = bar_->AddMenuItem("C", "");
  EXPECT_EQ(select_while_clicking(a, c, a), 1u);
  // An unknown id reaches nobody and is logged.
  logtest::CapturedLog log;
  EXPECT_FALSE(bar_->Selected(999));
  EXPECT_TRUE(log.Has("No menu item with ID 999")) << log.Text();
}

TEST_F(BarTest, QuitEndsTheLoopOnceAndRunsTheExitAction) {
  Start();
  bar_->Quit();
  bar_->Quit();
  runner_.join();
  EXPECT_EQ(native_->quits.load(), 1);
  EXPECT_TRUE(exited_.Drain());
}

TEST(Bar, AnItemThatCannotBeShownNeverRunsTheReadyAction) {
  bool ran = false;
  {
    Bar bar(tray::NewStatusNotifier({.bus_address = "unix:path=/nonexistent/bus"}));
    auto r = bar.Run([&] { ran = true; }, nullptr);
    EXPECT_FALSE(r);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::statusbar
