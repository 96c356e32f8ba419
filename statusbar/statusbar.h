// The menu-bar client's status item and its menu: one record per menu item, ids handed out
// from one counter and never reused, a registry from id to record, and each item's own click
// queue. Desktop work goes through the native item (platform/tray), which carries it to its
// loop and has it done when the call returns, so any task may call these.
//
// Run is called once; everything else only after its ready action has started. Nothing is
// ever removed from the menu: items are hidden instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/tray/tray.h"

namespace corvane::statusbar {

class Bar;

class MenuItem {
 public:
  // One signal per click, taken only by a receiver that waits at that moment: a click while
  // nobody waits is dropped.
  base::Chan<std::monostate>& ClickedCh() { return clicked_; }
  uint32_t ID() const { return id_; }

  // A new item in this item's submenu, shown at once at its end.
  MenuItem* AddSubMenuItem(std::string title, std::string tooltip);
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  void Disable();
  void Enable();
  bool Disabled() const;
  // Hide and Show change the native item only; the record keeps what it holds.
  void Hide();
  void Show();
  // The item's own image, in its colours.
  void SetIcon(std::string_view png);

  std::string Title() const;
  std::string Tooltip() const;

 private:
  friend class Bar;
  MenuItem(Bar* bar, uint32_t id, std::string title, std::string tooltip, MenuItem* parent)
      : bar_(bar), id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)), parent_(parent) {}
  void Update();

  Bar* bar_;
  base::Chan<std::monostate> clicked_{0};
  const uint32_t id_;
  // Guarded by the bar's registry lock.
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  bool checked_ = false;
  bool is_checkable_ = false;
  MenuItem* const parent_;
};

class Bar {
 public:
  explicit Bar(std::unique_ptr<tray::Native> native);
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // Shows the item and serves it until Quit. The ready action runs in a task of its own once
  // the item is shown, so it may call the operations here; the exit action runs when the loop
  // ends after Quit. An error when the desktop cannot show the item at all.
  base::Status Run(std::function<void()> on_ready, std::function<void()> on_exit);

  // A new top-level item, enabled and unchecked, shown at once at the end of the menu.
  MenuItem* AddMenuItem(std::string title, std::string tooltip);
  // A separator line at the end of the top-level menu; it takes an id from the same counter.
  void AddSeparator();
  // The status item's image, drawn from the first image as a template; the second is not used
  // here.
  void SetTemplateIcon(std::string_view template_png, std::string_view regular_png);
  // The same image as a symbolic icon the panel tints, for desktops that draw icons by name.
  void SetSymbolicIcon(std::string_view name, std::string_view svg);
  // Ends the loop, once per bar whatever the number of calls.
  void Quit();

  tray::Native& Native() { return *native_; }

  // The click dispatcher: the item's queue gets one signal if a receiver waits. True when a
  // receiver took it.
  bool Selected(uint32_t id);

 private:
  friend class MenuItem;
  MenuItem* NewItem(std::string title, std::string tooltip, MenuItem* parent);
  void Update(MenuItem* item);

  std::unique_ptr<tray::Native> native_;
  std::atomic<uint32_t> last_item_id_{0};
  mutable std::shared_mutex registry_mu_;
  std::map<uint32_t, std::unique_ptr<MenuItem>> item_registry_;
  std::once_flag quit_once_;
  base::Task ready_task_;
  base::CancelFunc cancel_ready_;
};

}  // namespace corvane::statusbar
