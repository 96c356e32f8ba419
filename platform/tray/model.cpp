#include "platform/tray/model.h"

#include <fmt/format.h>

namespace corvane::tray {

namespace {

MenuNode* FindIn(const std::vector<std::unique_ptr<MenuNode>>& menu, uint32_t id) {
  // The item with that tag in this menu first, then each submenu in order.
  for (const auto& n : menu) {
    if (n->id == id) return n.get();
  }
  for (const auto& n : menu) {
    if (n->submenu) {
      if (MenuNode* hit = FindIn(*n->submenu, id)) return hit;
    }
  }
  return nullptr;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Name(const ImageNamer& namer, std::string_view png) {
  std::string n = namer ? namer(png) : std::string();
  return n.empty() ? ImageDigest(png) : n;
}

void RenderMenu(const std::vector<std::unique_ptr<MenuNode>>& menu, const ImageNamer& namer, bool with_hidden,
                int depth, std::string& out) {
  for (const auto& n : menu) {
    if (!n->visible && !with_hidden) continue;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    if (n->separator) {
      out += "----\n";
      continue;
    }
    out += "- " + Quoted(n->title);
    if (!n->tooltip.empty()) out += " tooltip=" + Quoted(n->tooltip);
    if (!n->image.empty()) out += " image=" + Name(namer, n->image);
    if (!n->enabled) out += " disabled";
    if (n->checked) out += " checked";
    if (!n->visible) out += " hidden";
    out += "\n";
    if (n->submenu) RenderMenu(*n->submenu, namer, with_hidden, depth + 1, out);
  }
}

}  // namespace

std::string ImageDigest(std::string_view png) {
  // FNV-1a, 32 bits: enough to tell images apart in printed output.
  uint32_t h = 2166136261u;
  for (unsigned char c : png) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("png:{:08x}", h);
}

MenuNode* MenuModel::Find(uint32_t id) { return FindIn(top_, id); }
const MenuNode* MenuModel::Find(uint32_t id) const { return FindIn(top_, id); }

MenuModel::Change MenuModel::AddOrUpdate(const ItemSpec& m) {
  Change change = Change::kProperties;
  std::vector<std::unique_ptr<MenuNode>>* target = &top_;
  bool orphan = false;
  if (m.parent_id > 0) {
    MenuNode* parent = Find(m.parent_id);
    if (parent == nullptr) {
      // No parent to hang it on: a fresh menu that nothing shows.
      orphans_.push_back(std::make_unique<MenuNode>());
      orphans_.back()->submenu = std::make_unique<std::vector<std::unique_ptr<MenuNode>>>();
      target = orphans_.back()->submenu.get();
      orphan = true;
    } else {
      if (!parent->submenu) {
        parent->submenu = std::make_unique<std::vector<std::unique_ptr<MenuNode>>>();
        change = Change::kLayout;
      }
      target = parent->submenu.get();
    }
  }
  MenuNode* node = FindIn(*target, m.id);
  if (node == nullptr) {
    target->push_back(std::make_unique<MenuNode>());
    node = target->back().get();
    node->id = m.id;
    change = Change::kLayout;
  }
  node->title = m.title;
  node->tooltip = m.tooltip;
  node->enabled = !m.disabled;
  node->checked = m.checked;
  return orphan ? Change::kNone : change;
}

MenuModel::Change MenuModel::AddSeparator(uint32_t id) {
  auto n = std::make_unique<MenuNode>();
  n->id = id;
  n->separator = true;
  top_.push_back(std::move(n));
  return Change::kLayout;
}

MenuModel::Change MenuModel::SetVisible(uint32_t id, bool visible) {
  MenuNode* n = Find(id);
  if (n == nullptr) return Change::kNone;
  n->visible = visible;
  return Change::kProperties;
}

MenuModel::Change MenuModel::SetItemImage(uint32_t id, std::string png) {
  MenuNode* n = Find(id);
  if (n == nullptr) return Change::kNone;
  n->image = std::move(png);
  return Change::kProperties;
}

std::string MenuModel::Render(const ImageNamer& namer, bool with_hidden) const {
  std::string out = "item";
  out += " image=" + (icon.empty() ? std::string("none") : Name(namer, icon));
  if (!title.empty()) out += " title=" + Quoted(title);
  if (!tooltip.empty()) out += " tooltip=" + Quoted(tooltip);
  out += "\n";
  RenderMenu(top_, namer, with_hidden, 0, out);
  return out;
}

}  // namespace corvane::tray
