// The desktop side of the menu-bar client's status item: one item in the panel with a drop-down
// menu of items addressed by numeric id, one level of submenus, separators and images, and a
// way back for clicks.
//
// On Linux desktops the item is a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// user's session bus (KDE, XFCE, GNOME with the AppIndicator extension show it). Without a
// desktop, a headless item prints the menu and takes clicks from a script.
//
// Run owns a loop on the calling thread. Every other call may come from any thread: it is
// carried to the loop and has taken effect when it returns. Callbacks arrive on the loop thread
// and must not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tray/model.h"

namespace corvane::tray {

struct Callbacks {
  std::function<void()> ready;  // the item and its empty menu are shown
  std::function<void()> exit;   // the loop is about to end after Quit
  std::function<void(uint32_t id)> selected;
};

class Native {
 public:
  virtual ~Native() = default;

  // Shows the item, calls ready, and serves until Quit. An error when the item cannot be shown
  // at all (no session bus); ready is then never called.
  virtual base::Status Run(Callbacks cb) = 0;

  virtual void AddOrUpdateMenuItem(const ItemSpec& m) = 0;
  virtual void AddSeparator(uint32_t id) = 0;
  virtual void HideMenuItem(uint32_t id) = 0;
  virtual void ShowMenuItem(uint32_t id) = 0;
  // The status item's image; a template image is drawn in the panel's colour where the desktop
  // can, and as it is elsewhere.
  virtual void SetIcon(std::string_view png, bool template_image) = 0;
  // The status item's image as a symbolic icon (SVG) that the panel draws in its own colours;
  // hosts that find icons by name use it instead of SetIcon's. Empty svg: none.
  virtual void SetSymbolicIcon(std::string_view name, std::string_view svg) = 0;
  virtual void SetMenuItemIcon(std::string_view png, uint32_t id, bool template_image) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;
  virtual void SetRemovalAllowed(bool allowed) = 0;
  // Ends the loop: exit is called and Run returns.
  virtual void Quit() = 0;

  // The menu as it stands, as indented lines.
  virtual std::string Render(bool with_hidden) = 0;
};

// ---- headless ----

struct HeadlessOptions {
  // Where the menu is printed, one call per line; nothing when empty.
  std::function<void(std::string_view line)> output;
  ImageNamer namer;
  // A descriptor to read commands from, one per line, until end of file (-1 for none):
  //   click <title>   click the first shown item whose title starts with the text
  //   click #<id>     click the item with that id
  //   menu            print the shown menu
  int input_fd = -1;
};

class Headless : public Native {
 public:
  // A click as the desktop would deliver it: only shown, enabled items. False when there is
  // no such item or the loop does not run.
  virtual bool Click(uint32_t id) = 0;
  virtual bool ClickTitle(std::string_view title_prefix) = 0;
};

std::unique_ptr<Headless> NewHeadless(HeadlessOptions opts = {});

// ---- StatusNotifierItem ----

struct StatusNotifierOptions {
  // "corvane": the item's stable id.
  std::string id = "corvane";
  // Shown by hosts as the item's name and as the tooltip's title.
  std::string title = "Corvane";
  // The session bus address; the environment's when empty.
  std::string bus_address;
  // A folder of the user's own where symbolic icons are written for hosts to find by name
  // (IconThemePath); without one only pixel images are sent.
  std::string icon_dir;
};

std::unique_ptr<Native> NewStatusNotifier(StatusNotifierOptions opts = {});

// True when a session bus can be reached from this environment.
bool SessionBusAvailable();

}  // namespace corvane::tray
