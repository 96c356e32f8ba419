#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/lines.h"
#include "internal/logging/log.h"
#include "platform/tray/loop.h"
#include "platform/tray/tray.h"

namespace corvane::tray {

namespace {

class HeadlessItem final : public Headless {
 public:
  explicit HeadlessItem(HeadlessOptions opts) : opts_(std::move(opts)) {}

  base::Status Run(Callbacks cb) override {
    {
      std::lock_guard lock(mu_);
      cb_ = std::move(cb);
      quit_ = false;
    }
    loop_.Begin();
    std::thread reader;
    int stop_fd = -1;
    if (opts_.input_fd >= 0) {
      stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      reader = std::thread([this, stop_fd] { ReadCommands(stop_fd); });
    }
    if (cb_.ready) cb_.ready();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (quit_) break;
      }
      struct pollfd p{loop_.Fd(), POLLIN, 0};
      ::poll(&p, 1, -1);
      loop_.RunPending();
    }
    if (cb_.exit) cb_.exit();
    loop_.End();
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      reader.join();
    }
    if (stop_fd >= 0) ::close(stop_fd);
    return base::Ok();
  }

  void AddOrUpdateMenuItem(const ItemSpec& m) override {
    std::lock_guard lock(mu_);
    model_.AddOrUpdate(m);
  }
  void AddSeparator(uint32_t id) override {
    std::lock_guard lock(mu_);
    model_.AddSeparator(id);
  }
  void HideMenuItem(uint32_t id) override {
    std::lock_guard lock(mu_);
    model_.SetVisible(id, false);
  }
  void ShowMenuItem(uint32_t id) override {
    std::lock_guard lock(mu_);
    model_.SetVisible(id, true);
  }
  void SetIcon(std::string_view png, bool template_image) override {
    std::lock_guard lock(mu_);
    model_.icon = std::string(png);
    model_.icon_template = template_image;
  }
  void SetSymbolicIcon(std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    model_.symbolic_name = std::string(name);
  }
  void SetMenuItemIcon(std::string_view png, uint32_t id, bool) override {
    std::lock_guard lock(mu_);
    model_.SetItemImage(id, std::string(png));
  }
  void SetTitle(std::string_view title) override {
    std::lock_guard lock(mu_);
    model_.title = std::string(title);
  }
  void SetTooltip(std::string_view tooltip) override {
    std::lock_guard lock(mu_);
    model_.tooltip = std::string(tooltip);
  }
  void SetRemovalAllowed(bool allowed) override {
    std::lock_guard lock(mu_);
    model_.removal_allowed = allowed;
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    loop_.Post([] {});
  }
  std::string Render(bool with_hidden) override {
    std::lock_guard lock(mu_);
    return model_.Render(opts_.namer, with_hidden);
  }

  bool Click(uint32_t id) override {
    std::lock_guard lock(mu_);
    const MenuNode* n = model_.Find(id);
    if (n == nullptr || n->separator || !n->enabled || !n->visible || !loop_.Running()) return false;
    return Deliver(id);
  }

  bool ClickTitle(std::string_view prefix) override {
    std::lock_guard lock(mu_);
    const MenuNode* hit = FindShown(model_.TopLevel(), prefix);
    if (hit == nullptr || !hit->enabled) return false;
    return Deliver(hit->id);
  }

 private:
  // Under mu_.
  bool Deliver(uint32_t id) {
    auto selected = cb_.selected;
    if (!selected) return false;
    loop_.Post([selected, id] { selected(id); });
    return true;
  }

  static const MenuNode* FindShown(const std::vector<std::unique_ptr<MenuNode>>& menu, std::string_view prefix) {
    for (const auto& n : menu) {
      if (!n->visible || n->separator) continue;
      if (std::string_view(n->title).starts_with(prefix)) return n.get();
      if (n->submenu) {
        if (const MenuNode* hit = FindShown(*n->submenu, prefix)) return hit;
      }
    }
    return nullptr;
  }

  void Print(const std::string& text) {
    if (!opts_.output) return;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      opts_.output(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
  }

  void Command(std::string_view line) {
    if (line == "menu") {
      Print(Render(false));
      return;
    }
    if (line.starts_with("click ")) {
      std::string_view what = line.substr(6);
      bool ok = false;
      if (what.starts_with("#")) {
        uint32_t id = 0;
        for (char c : what.substr(1)) {
          if (c < '0' || c > '9' || id > 100000000) {
            id = 0;
            break;
          }
          id = id * 10 + static_cast<uint32_t>(c - '0');
        }
        ok = id != 0 && Click(id);
      } else {
        ok = ClickTitle(what);
      }
      Print(std::string(ok ? "clicked " : "no such item: ") + std::string(what));
      return;
    }
    if (!line.empty()) Print("unknown command: " + std::string(line));
  }

  void ReadCommands(int stop_fd) {
    // A line longer than any command is noise.
    base::ReadLines(opts_.input_fd, stop_fd, 4096, [this](std::string line) { Command(line); });
  }

  HeadlessOptions opts_;
  Loop loop_;
  std::mutex mu_;
  MenuModel model_;
  Callbacks cb_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Headless> NewHeadless(HeadlessOptions opts) { return std::make_unique<HeadlessItem>(std::move(opts)); }

}  // namespace corvane::tray
