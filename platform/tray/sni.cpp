// The status item as a StatusNotifierItem with a com.canonical.dbusmenu menu, on sd-bus. All
// bus work happens on the loop thread that Run owns; the item's other calls are carried there.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "internal/logging/log.h"
#include "platform/tray/loop.h"
#include "platform/tray/pixmap.h"
#include "platform/tray/tray.h"

namespace corvane::tray {

namespace {

// The object paths and interfaces the item and its menu are exported under, and the watcher
// service the item registers with.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Counts the items made in this process so that each asks for its own bus name.
std::atomic<int> g_item_count{0};

// sd-bus reports errors as negative errno values and poll leaves a positive one in errno; both
// give the same text.
std::string BusError(int r) { return std::strerror(r < 0 ? -r : r); }

// In dbusmenu labels "_" marks the access key; our titles are plain text.
std::string Label(std::string_view title) {
  std::string out;
  for (char c : title) {
    out += c;
    // A doubled underscore shows as one literal underscore, so "a_b" goes out as "a__b" and marks
    // no access key.
    if (c == '_') out += '_';
  }
  return out;
}

bool Wanted(const std::vector<std::string>& names, std::string_view name) {
  // dbusmenu callers send an empty list of property names to ask for all of them.
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Serves one status item and its menu on a bus connection. The bus handlers read model_ and
// pixmaps_ without a lock; every write to them from the public methods goes through loop_.Call.
class StatusNotifier final : public Native {
 public:
  explicit StatusNotifier(StatusNotifierOptions opts) : opts_(std::move(opts)) {}
  ~StatusNotifier() override { CloseBus(); }

  // Order matters: the bus must be open and the objects exported before Register tells a watcher
  // the name, and ready fires only after that request is made. Each turn drains queued bus
  // messages, runs posted work, then waits on both file descriptors.
  base::Status Run(Callbacks cb) override {
    cb_ = std::move(cb);
    // CloseBus drops a half-opened connection here, leaving bus_ null.
    if (auto r = OpenBus(); !r) {
      CloseBus();
      return r;
    }
    // A Quit that arrived before this point is forgotten.
    quit_ = false;
    loop_.Begin();
    Register();
    if (cb_.ready) cb_.ready();
    base::Status result = base::Ok();
    while (!quit_) {
      int r;
      // sd_bus_process returns above zero while it handled something, so this loops until nothing
      // already read is left; polling with messages still buffered could wait forever.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        // The session bus went away (the user logged out): nothing is shown any more.
        result = base::Fail(base::Errorf("lost the session bus: {}", BusError(r)));
        break;
      }
      // Posted work runs after the bus is drained and again after each wake-up, so work queued
      // while the loop waited is not left for the next turn.
      loop_.RunPending();
      if (quit_) break;
      // The second descriptor is how other threads wake the wait: Quit posts an empty task just
      // for that.
      struct pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                            {loop_.Fd(), POLLIN, 0}};
      uint64_t until = 0;
      int timeout = -1;
      // sd-bus gives an absolute deadline in CLOCK_MONOTONIC microseconds, or UINT64_MAX for none,
      // which keeps the infinite wait. The deadline is turned into milliseconds, rounded up and
      // capped at one minute: 1500 µs left gives 2 ms, so the wait does not end just short of the
      // deadline and spin.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        struct timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        timeout = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
      }
      // An interrupted poll is not a failure; the loop simply goes round again.
      if (::poll(p, 2, timeout) < 0 && errno != EINTR) {
        result = base::Fail(base::Errorf("unable to wait on the session bus: {}", BusError(errno)));
        break;
      }
      loop_.RunPending();
    }
    // exit is called on every way out of the loop, before the loop and the bus are torn down.
    if (cb_.exit) cb_.exit();
    loop_.End();
    CloseBus();
    return result;
  }

  void AddOrUpdateMenuItem(const ItemSpec& m) override {
    // The model changes whatever live says; only telling the hosts depends on it.
    loop_.Call([&](bool live) {
      auto change = model_.AddOrUpdate(m);
      if (live) Announce(change, m.id);
    });
  }
  void AddSeparator(uint32_t id) override {
    loop_.Call([&](bool live) {
      auto change = model_.AddSeparator(id);
      if (live) Announce(change, id);
    });
  }
  void HideMenuItem(uint32_t id) override { SetVisible(id, false); }
  void ShowMenuItem(uint32_t id) override { SetVisible(id, true); }
  void SetIcon(std::string_view png, bool template_image) override {
    // Decoding is the slow part; it stays off the loop.
    std::vector<Pixmap> pixmaps;
    // A PNG that fails to decode still replaces the stored bytes and leaves pixmaps empty, so
    // hosts get no pixel images. Sizes larger than the image are dropped: a 32-pixel PNG gives 16,
    // 22, 24 and 32.
    if (auto img = DecodePNG(png)) {
      pixmaps = ToPixmaps(*img, {16, 22, 24, 32, 48, 64});
    } else {
      logging::Warn("Unable to use the status item image", {img.error()});
    }
    loop_.Call([&](bool live) {
      model_.icon = std::string(png);
      model_.icon_template = template_image;
      pixmaps_ = std::move(pixmaps);
      if (live) Emit(kItemPath, kItemIface, "NewIcon");
    });
  }
  void SetSymbolicIcon(std::string_view name, std::string_view svg) override {
    // Hosts look the name up in IconThemePath, where the file must be before they hear of it.
    std::string published;
    // Without a directory, a name and an SVG, published stays empty, which clears symbolic_name;
    // IconName and IconThemePath then read empty and IconPixmap carries pixels again.
    if (!opts_.icon_dir.empty() && !name.empty() && !svg.empty()) {
      // For example, the name "tray-on" in the directory "icons" is written as
      // "icons/tray-on.svg", which is the name hosts then look up.
      const std::string file = fmt::format("{}/{}.svg", opts_.icon_dir, name);
      if (auto w = base::WriteFileAtomic(file, svg, 0644); w) {
        published = std::string(name);
      } else {
        logging::Warn("Unable to write the status item's symbolic icon", {w.error()});
      }
    }
    loop_.Call([&](bool live) {
      model_.symbolic_name = published;
      if (live) Emit(kItemPath, kItemIface, "NewIcon");
    });
  }
  // The unnamed flag is ignored; only the bytes are stored.
  void SetMenuItemIcon(std::string_view png, uint32_t id, bool) override {
    loop_.Call([&](bool live) {
      auto change = model_.SetItemImage(id, std::string(png));
      if (live) Announce(change, id);
    });
  }
  void SetTitle(std::string_view title) override {
    loop_.Call([&](bool live) {
      model_.title = std::string(title);
      if (live) Emit(kItemPath, kItemIface, "NewTitle");
    });
  }
  void SetTooltip(std::string_view tooltip) override {
    loop_.Call([&](bool live) {
      model_.tooltip = std::string(tooltip);
      if (live) Emit(kItemPath, kItemIface, "NewToolTip");
    });
  }
  void SetRemovalAllowed(bool allowed) override {
    // Status notifier hosts decide themselves whether the user may hide an item.
    loop_.Call([&](bool) { model_.removal_allowed = allowed; });
  }
  void Quit() override {
    // The flag is set first, then an empty task is posted only to wake the wait; the loop checks
    // quit_ after running posted work.
    quit_ = true;
    loop_.Post([] {});
  }
  std::string Render(bool with_hidden) override {
    std::string out;
    // Reading through the loop gives the same state the bus handlers see; no namer is passed.
    loop_.Call([&](bool) { out = model_.Render(nullptr, with_hidden); });
    return out;
  }

 private:
  void SetVisible(uint32_t id, bool visible) {
    loop_.Call([&](bool live) {
      auto change = model_.SetVisible(id, visible);
      if (live) Announce(change, id);
    });
  }

  base::Status OpenBus() {
    int r;
    // A configured address gets a hand-built client connection; otherwise the user's session bus
    // is opened.
    if (!opts_.bus_address.empty()) {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, opts_.bus_address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    } else {
      r = sd_bus_open_user(&bus_);
    }
    if (r < 0) return base::Fail(base::Errorf("unable to connect to the session bus: {}", BusError(r)));
    // this becomes the userdata of every vtable handler, which casts it back.
    r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemIface, ItemVtable(), this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuIface, MenuVtable(), this);
    if (r < 0) return base::Fail(base::Errorf("unable to export the status item: {}", BusError(r)));
    // A new watcher (the panel restarted, the extension was switched on) needs telling again.
    r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &StatusNotifier::OnNameOwnerChanged, this);
    if (r < 0) return base::Fail(base::Errorf("unable to watch for the status notifier watcher: {}", BusError(r)));
    // In process 4242 the first item asks for "org.kde.StatusNotifierItem-4242-1" and the second
    // for "org.kde.StatusNotifierItem-4242-2".
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_count);
    r = sd_bus_request_name(bus_, name_.c_str(), 0);
    if (r < 0) return base::Fail(base::Errorf("unable to own {}: {}", name_, BusError(r)));
    return base::Ok();
  }

  void CloseBus() {
    if (bus_ != nullptr) {
      // Queued outgoing messages are flushed before the connection is closed.
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  }

  void Register() {
    // The call is asynchronous, so Run never blocks on a missing watcher; the reply goes to
    // OnRegistered.
    int r = sd_bus_call_method_async(bus_, nullptr, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                     &StatusNotifier::OnRegistered, this, "s", name_.c_str());
    if (r < 0) logging::Warn("Unable to register the status item", {{"err", BusError(r)}});
  }

  static int OnRegistered(sd_bus_message* m, void*, sd_bus_error*) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e == nullptr) {
      logging::Debug("Status item registered with the panel");
    } else if (sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) || sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      // No panel shows status items now; a watcher that appears later is told.
      logging::Info("No status notifier host on the desktop yet");
    } else {
      logging::Warn("Unable to register the status item", {{"err", std::string(e->message ? e->message : e->name)}});
    }
    // Returning 0 marks the reply as handled; a failed registration is only logged.
    return 0;
  }

  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // A non-empty new owner means the watcher name was just taken; its loss, which has an empty
    // new owner, does nothing. Unreadable signals are ignored.
    if (name != nullptr && std::strcmp(name, kWatcher) == 0 && new_owner != nullptr && *new_owner != '\0') {
      static_cast<StatusNotifier*>(userdata)->Register();
    }
    return 0;
  }

  void Emit(const char* path, const char* iface, const char* signal) {
    // Before OpenBus or after CloseBus there is no connection, and the signal is dropped.
    if (bus_ == nullptr) return;
    sd_bus_emit_signal(bus_, path, iface, signal, "");
  }

  // Tells the hosts what changed: a new layout, or the new properties of one item.
  void Announce(MenuModel::Change change, uint32_t id) {
    if (bus_ == nullptr || change == MenuModel::Change::kNone) return;
    // A layout change bumps the revision and sends LayoutUpdated for parent 0, the root, so that
    // hosts fetch the whole menu again with GetLayout.
    if (change == MenuModel::Change::kLayout) {
      ++revision_;
      sd_bus_emit_signal(bus_, kMenuPath, kMenuIface, "LayoutUpdated", "ui", revision_, 0);
      return;
    }
    // A property change on an id the model no longer holds is dropped.
    const MenuNode* n = model_.Find(id);
    if (n == nullptr) return;
    sd_bus_message* s = nullptr;
    int r = sd_bus_message_new_signal(bus_, &s, kMenuPath, kMenuIface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(s, 'a', "(ia{sv})");
    if (r >= 0) r = sd_bus_message_open_container(s, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(s, "i", static_cast<int32_t>(n->id));
    // Every property we use, defaults included, so that a host resets what changed back.
    if (r >= 0) r = AppendProperties(s, *n, {}, true);
    if (r >= 0) r = sd_bus_message_close_container(s);
    if (r >= 0) r = sd_bus_message_close_container(s);
    if (r >= 0) r = sd_bus_message_open_container(s, 'a', "(ias)");
    // The item's properties go out with defaults, followed by a removed list. An item without an
    // image lists "icon-data" there so that a host drops one it showed before, since
    // AppendProperties writes that key only when an image exists.
    if (r >= 0 && n->image.empty()) {
      r = sd_bus_message_append(s, "(ias)", static_cast<int32_t>(n->id), 1, "icon-data");
    }
    if (r >= 0) r = sd_bus_message_close_container(s);
    if (r >= 0) r = sd_bus_send(bus_, s, nullptr);
    if (r < 0) logging::Debug("Unable to announce a menu change", {{"err", BusError(r)}});
    // The signal message is released on every path, whether it was sent or not.
    sd_bus_message_unref(s);
  }

  // ---- com.canonical.dbusmenu ----

  static int AppendProperties(sd_bus_message* r, const MenuNode& n, const std::vector<std::string>& names,
                              bool with_defaults) {
    // e holds the first error; once it is negative, every later append is skipped and e is
    // returned. Without with_defaults, enabled and visible are written only when false, since the
    // dbusmenu default is true. Layout and group replies pass false; Announce passes true.
    int e = sd_bus_message_open_container(r, 'a', "{sv}");
    auto add_s = [&](const char* key, const std::string& v) {
      if (e >= 0 && Wanted(names, key)) e = sd_bus_message_append(r, "{sv}", key, "s", v.c_str());
    };
    auto add_b = [&](const char* key, bool v) {
      if (e >= 0 && Wanted(names, key)) e = sd_bus_message_append(r, "{sv}", key, "b", static_cast<int>(v));
    };
    if (n.separator) {
      add_s("type", "separator");
      if (with_defaults || !n.visible) add_b("visible", n.visible);
    } else {
      add_s("label", Label(n.title));
      if (with_defaults || !n.enabled) add_b("enabled", n.enabled);
      if (with_defaults || !n.visible) add_b("visible", n.visible);
      if (n.checked) {
        add_s("toggle-type", "checkmark");
        // toggle-state is an integer, 1 for on, so it needs its own append rather than add_b. An
        // unchecked item sends neither toggle key.
        if (e >= 0 && Wanted(names, "toggle-state")) e = sd_bus_message_append(r, "{sv}", "toggle-state", "i", 1);
      }
      if (!n.image.empty() && e >= 0 && Wanted(names, "icon-data")) {
        // icon-data is a byte array inside a variant, so the dict entry and the variant are opened
        // and closed by hand.
        e = sd_bus_message_open_container(r, 'e', "sv");
        if (e >= 0) e = sd_bus_message_append(r, "s", "icon-data");
        if (e >= 0) e = sd_bus_message_open_container(r, 'v', "ay");
        if (e >= 0) e = sd_bus_message_append_array(r, 'y', n.image.data(), n.image.size());
        if (e >= 0) e = sd_bus_message_close_container(r);
        if (e >= 0) e = sd_bus_message_close_container(r);
      }
      // A submenu vector marks the item as a parent even when it holds no items yet.
      if (n.submenu) add_s("children-display", "submenu");
    }
    if (e >= 0) e = sd_bus_message_close_container(r);
    return e;
  }

  int AppendLayout(sd_bus_message* r, int32_t id, const MenuNode* n,
                   const std::vector<std::unique_ptr<MenuNode>>* children, int depth,
                   const std::vector<std::string>& names) {
    // Writes one (ia{sv}av) node and its children recursively. A depth of -1 means no limit, 0
    // sends no children, and any other value drops by one per level: depth 1 from the root sends
    // the top-level items with empty child lists.
    int e = sd_bus_message_open_container(r, 'r', "ia{sv}av");
    if (e >= 0) e = sd_bus_message_append(r, "i", id);
    if (e >= 0) {
      if (n != nullptr) {
        e = AppendProperties(r, *n, names, false);
      } else {
        // A null node stands for the root, id 0, whose only property is children-display.
        e = sd_bus_message_open_container(r, 'a', "{sv}");
        if (e >= 0 && Wanted(names, "children-display")) {
          e = sd_bus_message_append(r, "{sv}", "children-display", "s", "submenu");
        }
        if (e >= 0) e = sd_bus_message_close_container(r);
      }
    }
    if (e >= 0) e = sd_bus_message_open_container(r, 'a', "v");
    // A leaf has no submenu vector, so its child array stays empty.
    if (e >= 0 && children != nullptr && depth != 0) {
      for (const auto& c : *children) {
        e = sd_bus_message_open_container(r, 'v', "(ia{sv}av)");
        if (e >= 0) {
          e = AppendLayout(r, static_cast<int32_t>(c->id), c.get(), c->submenu.get(), depth < 0 ? -1 : depth - 1,
                           names);
        }
        if (e >= 0) e = sd_bus_message_close_container(r);
        if (e < 0) break;
      }
    }
    if (e >= 0) e = sd_bus_message_close_container(r);
    // Closes the child array, then the node's struct.
    if (e >= 0) e = sd_bus_message_close_container(r);
    return e;
  }

  // Reads an array of strings into names, appending to it; returns below zero on a malformed
  // message.
  static int ReadNames(sd_bus_message* m, std::vector<std::string>& names) {
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0) names.emplace_back(s);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
  }

  static int GetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    std::vector<std::string> names;
    if (r >= 0) r = ReadNames(m, names);
    if (r < 0) return r;
    const MenuNode* node = nullptr;
    const std::vector<std::unique_ptr<MenuNode>>* children = &self->model_.TopLevel();
    // Parent 0 serves the whole menu from the top level; a positive known id serves that item's
    // subtree, and a negative or unknown id is refused with InvalidArgs.
    if (parent != 0) {
      node = parent > 0 ? self->model_.Find(static_cast<uint32_t>(parent)) : nullptr;
      if (node == nullptr) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
      // An item without a submenu yields a null child list and so an empty child array.
      children = node->submenu.get();
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
    if (r >= 0) r = self->AppendLayout(reply, parent, node, children, depth, names);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // The reply was sent here, so returning 1 tells sd-bus the call is handled and it must not
    // reply again.
    return r < 0 ? r : 1;
  }

  static int GetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    std::vector<int32_t> ids;
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int32_t id = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    std::vector<std::string> names;
    if (r >= 0) r = ReadNames(m, names);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t want : ids) {
      // Ids that are unknown or not positive are left out of the reply rather than failing the
      // call; after an error, nothing more is appended.
      const MenuNode* n = want > 0 ? self->model_.Find(static_cast<uint32_t>(want)) : nullptr;
      if (n == nullptr || r < 0) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", want);
      if (r >= 0) r = AppendProperties(reply, *n, names, false);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  static int GetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const MenuNode* n = id > 0 ? self->model_.Find(static_cast<uint32_t>(id)) : nullptr;
    if (n == nullptr) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
    std::string key = name;
    // Only four keys are answered; "label" on a separator falls through to the error, like any
    // other name.
    if (key == "label" && !n->separator) return sd_bus_reply_method_return(m, "v", "s", Label(n->title).c_str());
    if (key == "type") return sd_bus_reply_method_return(m, "v", "s", n->separator ? "separator" : "standard");
    if (key == "enabled") return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(n->enabled));
    if (key == "visible") return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(n->visible));
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no property %s on menu item %d", name, id);
  }

  // A click from the host. Only shown, enabled items are clicked; a separator or the root
  // is not an item one can click.
  bool Clicked(int32_t id, const char* event) {
    // Returns false only for an unknown or non-positive id. A known item with any other event,
    // such as "hovered", is accepted without a callback.
    if (id <= 0) return false;
    const MenuNode* n = model_.Find(static_cast<uint32_t>(id));
    if (n == nullptr) return false;
    if (std::strcmp(event, "clicked") == 0 && !n->separator && n->enabled && n->visible && cb_.selected) {
      // The callback and the id are copied into the posted task, so the task holds nothing from
      // the model.
      auto selected = cb_.selected;
      uint32_t uid = n->id;
      // Delivered after the reply, so that the host is never kept waiting by the client.
      loop_.Post([selected, uid] { selected(uid); });
    }
    return true;
  }

  static int Event(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int32_t id = 0;
    const char* event = nullptr;
    uint32_t ts = 0;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
    if (r < 0) return r;
    // Id 0, the root, is accepted and does nothing; the event's data and timestamp are read past
    // but not used.
    if (id != 0 && !self->Clicked(id, event)) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int EventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    std::vector<int32_t> errors;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0) {
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      // Entering returns 0 once the array has no more structs, which ends the loop.
      if (r <= 0) break;
      int32_t id = 0;
      const char* event = nullptr;
      uint32_t ts = 0;
      r = sd_bus_message_read(m, "is", &id, &event);
      if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      // Each event is handled on its own; unknown ids are gathered and returned, while the others
      // still take effect.
      if (r >= 0 && id != 0 && !self->Clicked(id, event)) errors.push_back(id);
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // append_array takes its length in bytes, hence the multiplication.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', errors.data(), errors.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  // Returns false: the menu needs no refresh before it opens.
  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    // Two empty arrays: no items to refresh and no unknown ids.
    if (r >= 0) r = sd_bus_message_append(reply, "aiai", 0, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  // dbusmenu protocol version 3.
  static int MenuU(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  static int MenuTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                               sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "ltr");
  }
  static int MenuStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "normal");
  }
  static int EmptyStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  // Static, so the table outlives the object registrations that point at it.
  static const sd_bus_vtable* MenuVtable() {
    static const sd_bus_vtable vt[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &StatusNotifier::MenuU, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", &StatusNotifier::MenuTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", &StatusNotifier::MenuStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", &StatusNotifier::EmptyStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &StatusNotifier::GetLayout, 0),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &StatusNotifier::GetGroupProperties, 0),
        SD_BUS_METHOD("GetProperty", "is", "v", &StatusNotifier::GetProperty, 0),
        SD_BUS_METHOD("Event", "isvu", "", &StatusNotifier::Event, 0),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &StatusNotifier::EventGroup, 0),
        SD_BUS_METHOD("AboutToShow", "i", "b", &StatusNotifier::AboutToShow, 0),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &StatusNotifier::AboutToShowGroup, 0),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
    return vt;
  }

  // ---- org.kde.StatusNotifierItem ----

  static int ItemString(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    std::string_view p = prop;
    std::string v;
    // One getter serves several properties by name. Title falls back to the configured title while
    // none is set, IconThemePath is given only with a symbolic icon, and Menu is an object path
    // rather than a string. Any other name reads empty.
    if (p == "Category") v = "ApplicationStatus";
    else if (p == "Id") v = self->opts_.id;
    else if (p == "Title") v = self->model_.title.empty() ? self->opts_.title : self->model_.title;
    else if (p == "Status") v = "Active";
    else if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    else if (p == "IconName") v = self->model_.symbolic_name;
    else if (p == "IconThemePath") v = self->model_.symbolic_name.empty() ? "" : self->opts_.icon_dir;
    return sd_bus_message_append(reply, "s", v.c_str());
  }

  static int AppendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
    // Each entry is the width, the height, then the ARGB bytes; an empty vector gives an empty
    // array.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& pm : pixmaps) {
      if (r < 0) break;
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", pm.width, pm.height);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pm.argb.data(), pm.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int ItemPixmap(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    static const std::vector<Pixmap> none;
    // With a symbolic icon published the pixel images are left out: some hosts draw pixels
    // whenever they have them, and ours are white, which vanishes on a light panel.
    const bool by_name = !self->model_.symbolic_name.empty();
    // Only IconPixmap ever carries pixels; the overlay and attention pixmaps share this getter and
    // always send an empty array.
    return AppendPixmaps(reply, std::string_view(prop) == "IconPixmap" && !by_name ? self->pixmaps_ : none);
  }

  static int ItemToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    // No icon name and no pixmaps; the heading is the configured title, not model_.title, and the
    // body is the tooltip.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = AppendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", self->opts_.title.c_str(), self->model_.tooltip.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int ItemEmptyString(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
  }
  static int ItemWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int ItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Like the menu bar: a click on the item opens its menu.
    return sd_bus_message_append(reply, "b", 1);
  }
  // ContextMenu, Activate, SecondaryActivate and Scroll are accepted with an empty reply and have
  // no effect.
  static int ItemNoop(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static const sd_bus_vtable* ItemVtable() {
    // Changes to the title, icon and tooltip are announced with the NewTitle, NewIcon and
    // NewToolTip signals that the setters emit.
    static const sd_bus_vtable vt[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &StatusNotifier::ItemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", &StatusNotifier::ItemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", &StatusNotifier::ItemString, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &StatusNotifier::ItemString, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &StatusNotifier::ItemWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", &StatusNotifier::ItemString, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &StatusNotifier::ItemPixmap, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", &StatusNotifier::ItemEmptyString, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &StatusNotifier::ItemPixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", &StatusNotifier::ItemEmptyString, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &StatusNotifier::ItemPixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &StatusNotifier::ItemEmptyString, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &StatusNotifier::ItemToolTip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &StatusNotifier::ItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", &StatusNotifier::ItemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", &StatusNotifier::ItemString, 0, 0),
        SD_BUS_METHOD("ContextMenu", "ii", "", &StatusNotifier::ItemNoop, 0),
        SD_BUS_METHOD("Activate", "ii", "", &StatusNotifier::ItemNoop, 0),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &StatusNotifier::ItemNoop, 0),
        SD_BUS_METHOD("Scroll", "is", "", &StatusNotifier::ItemNoop, 0),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    return vt;
  }

  StatusNotifierOptions opts_;
  Callbacks cb_;
  Loop loop_;
  // Set by Quit without going through the loop, hence atomic.
  std::atomic<bool> quit_{false};
  // Null before OpenBus and after CloseBus; Emit and Announce check it.
  sd_bus* bus_ = nullptr;
  std::string name_;
  // Raised on each layout change; sent with LayoutUpdated and with every GetLayout reply.
  uint32_t revision_ = 0;
  MenuModel model_;
  // The icon at the sizes its PNG allowed; empty after a failed decode.
  std::vector<Pixmap> pixmaps_;
};

}  // namespace

std::unique_ptr<Native> NewStatusNotifier(StatusNotifierOptions opts) {
  return std::make_unique<StatusNotifier>(std::move(opts));
}

bool SessionBusAvailable() {
  // A set bus address counts as available without connecting.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  // Otherwise the bus is taken to exist when the per-user socket file $XDG_RUNTIME_DIR/bus does;
  // nothing checks that anything listens on it.
  return ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

}  // namespace corvane::tray
