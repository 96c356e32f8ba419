/*
 * Implements the status item and its menu on top of tray::Native. Item text and flags live in
 * MenuItem records owned by the bar's id-keyed registry. Every change is written under the
 * registry lock, then Update copies a snapshot under a shared lock and passes it to the native
 * item with no lock held. Clicks arrive as ids through Selected, which looks up the record and
 * offers one signal on its channel. Run gates the caller's ready action on a channel that the
 * native loop closes when the item is shown.
 */
#include "statusbar/statusbar.h"

#include <fmt/format.h>

#include "internal/logging/log.h"

namespace corvane::statusbar {

namespace {
// Builds a fresh logger tagged "systray" on each call.
logging::Logger Log() { return logging::Default().With({{"logger", "systray"}}); }
}  // namespace

// ---- MenuItem ----

MenuItem* MenuItem::AddSubMenuItem(std::string title, std::string tooltip) {
  // Passing this as the parent makes the new item's spec carry this item's id as parent_id.
  return bar_->NewItem(std::move(title), std::move(tooltip), this);
}

void MenuItem::SetTitle(std::string title) {
  {
    // The exclusive lock is released before Update, which takes the same non-recursive lock in
    // shared mode and makes a native call that must not run under it.
    std::unique_lock lock(bar_->registry_mu_);
    title_ = std::move(title);
  }
  Update();
}

void MenuItem::SetTooltip(std::string tooltip) {
  {
    std::unique_lock lock(bar_->registry_mu_);
    tooltip_ = std::move(tooltip);
  }
  Update();
}

void MenuItem::Disable() {
  {
    std::unique_lock lock(bar_->registry_mu_);
    disabled_ = true;
  }
  Update();
}

void MenuItem::Enable() {
  {
    std::unique_lock lock(bar_->registry_mu_);
    disabled_ = false;
  }
  Update();
}

bool MenuItem::Disabled() const {
  std::shared_lock lock(bar_->registry_mu_);
  return disabled_;
}

std::string MenuItem::Title() const {
  std::shared_lock lock(bar_->registry_mu_);
  return title_;
}

std::string MenuItem::Tooltip() const {
  std::shared_lock lock(bar_->registry_mu_);
  return tooltip_;
}

// These go straight to the native item without touching the record or the registry lock.
void MenuItem::Hide() { bar_->native_->HideMenuItem(id_); }
void MenuItem::Show() { bar_->native_->ShowMenuItem(id_); }
void MenuItem::SetIcon(std::string_view png) { bar_->native_->SetMenuItemIcon(png, id_, false); }

void MenuItem::Update() { bar_->Update(this); }

// ---- Bar ----

Bar::Bar(std::unique_ptr<tray::Native> native) : native_(std::move(native)) {}

Bar::~Bar() {
  // Cancelling first makes a pending Recv return an error other than ErrClosed, so on_ready is
  // skipped and Join cannot wait forever.
  if (cancel_ready_) cancel_ready_();
  if (ready_task_.Joinable()) ready_task_.Join();
}

base::Status Bar::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  std::function<void()> ready_hook = [] {};
  if (on_ready) {
    // The ready action must not run on the loop thread: it calls operations that wait for
    // that thread. A queue that the loop closes starts it in a task of its own.
    auto ready_ch = std::make_shared<base::Chan<std::monostate>>(0);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ready_ = cancel;
    ready_task_ = base::Task::Start(
        [ready_ch, ctx, on_ready] {
          auto r = ready_ch->Recv(ctx);
          // Only a close by the loop runs on_ready; a cancel from the destructor or a failed Run
          // ends the task without running it.
          if (!r && base::Is(r.error(), base::ErrClosed())) on_ready();
        },
        0, "systray-ready");
    ready_hook = [ready_ch] { ready_ch->Close(); };
  }
  std::function<void()> exit_hook = on_exit ? on_exit : [] {};
  auto r = native_->Run(tray::Callbacks{
      .ready = ready_hook, .exit = exit_hook, .selected = [this](uint32_t id) { Selected(id); }});
  if (!r) {
    // Never shown: the ready action will not run.
    if (cancel_ready_) cancel_ready_();
  }
  return r;
}

MenuItem* Bar::NewItem(std::string title, std::string tooltip, MenuItem* parent) {
  // Prefix increment from 0 makes the first id 1, leaving 0 free to mean "no parent".
  uint32_t id = ++last_item_id_;
  MenuItem* item;
  {
    std::unique_lock lock(registry_mu_);
    // The constructor is private to Bar, hence plain new rather than make_unique. Records are
    // never erased, so the returned pointer stays valid for the bar's life.
    auto owned = std::unique_ptr<MenuItem>(new MenuItem(this, id, std::move(title), std::move(tooltip), parent));
    item = owned.get();
    item_registry_[id] = std::move(owned);
  }
  Update(item);
  return item;
}

MenuItem* Bar::AddMenuItem(std::string title, std::string tooltip) {
  return NewItem(std::move(title), std::move(tooltip), nullptr);
}

void Bar::AddSeparator() {
  // The separator takes an id but gets no record, so a click reported for it is logged as an
  // unknown item.
  uint32_t id = ++last_item_id_;
  native_->AddSeparator(id);
}

void Bar::Update(MenuItem* item) {
  tray::ItemSpec spec;
  {
    std::shared_lock lock(registry_mu_);
    spec.id = item->id_;
    spec.parent_id = item->parent_ ? item->parent_->id_ : 0;
    spec.title = item->title_;
    spec.tooltip = item->tooltip_;
    spec.disabled = item->disabled_;
    spec.checked = item->checked_;
  }
  // The native call waits for the loop thread, whose click dispatcher takes the registry lock:
  // it is made without holding that lock.
  native_->AddOrUpdateMenuItem(spec);
}

void Bar::SetTemplateIcon(std::string_view template_png, std::string_view) { native_->SetIcon(template_png, true); }
void Bar::SetSymbolicIcon(std::string_view name, std::string_view svg) { native_->SetSymbolicIcon(name, svg); }

void Bar::Quit() {
  std::call_once(quit_once_, [this] { native_->Quit(); });
}

bool Bar::Selected(uint32_t id) {
  // The shared lock is held across TrySend. That is why Update and the setters release the lock
  // before any native call that waits on the loop thread.
  std::shared_lock lock(registry_mu_);
  auto it = item_registry_.find(id);
  if (it == item_registry_.end()) {
    Log().Error(fmt::format("No menu item with ID {}", id));
    return false;
  }
  // TrySend on the unbuffered channel succeeds only if a receiver is waiting; otherwise the click
  // is dropped and false is returned.
  return it->second->clicked_.TrySend(std::monostate{});
}

}  // namespace corvane::statusbar
