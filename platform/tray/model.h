// The status item and its menu as data: what a desktop is asked to show. Both natives keep one
// and change it with the same rules, so the menu looks the same whichever shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tray {

// One item's settings as the status-bar package hands them over.
struct ItemSpec {
  uint32_t id = 0;
  uint32_t parent_id = 0;  // 0 for a top-level item
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checked = false;
};

struct MenuNode {
  uint32_t id = 0;
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  std::string image;  // PNG bytes; empty for none
  // Created the first time an item is put under this one.
  std::unique_ptr<std::vector<std::unique_ptr<MenuNode>>> submenu;
};

// Names an image for printing ("green"); empty gives a short digest.
using ImageNamer = std::function<std::string(std::string_view png)>;

class MenuModel {
 public:
  // What a change did, so that a native can tell the desktop the least it must.
  enum class Change { kNone, kProperties, kLayout };

  // Adds the item at the end of its menu, or updates it in place. An item whose parent is
  // unknown goes into a menu attached to nothing and is never shown.
  Change AddOrUpdate(const ItemSpec& m);
  // A separator line at the end of the top-level menu, never in a submenu.
  Change AddSeparator(uint32_t id);
  // Unknown ids change nothing.
  Change SetVisible(uint32_t id, bool visible);
  Change SetItemImage(uint32_t id, std::string png);

  // Depth first from the top-level menu; null when unknown.
  MenuNode* Find(uint32_t id);
  const MenuNode* Find(uint32_t id) const;
  const std::vector<std::unique_ptr<MenuNode>>& TopLevel() const { return top_; }

  // The status item itself.
  std::string icon;
  bool icon_template = false;
  std::string symbolic_name;  // the symbolic icon's name; "" for none
  std::string title;
  std::string tooltip;
  bool removal_allowed = false;

  // The whole menu as indented lines; hidden items are shown with their flags when asked.
  std::string Render(const ImageNamer& namer, bool with_hidden) const;

 private:
  std::vector<std::unique_ptr<MenuNode>> top_;
  std::vector<std::unique_ptr<MenuNode>> orphans_;
};

// A short, stable name for image bytes without a namer: "png:<8 hex digits>".
std::string ImageDigest(std::string_view png);

}  // namespace corvane::tray
