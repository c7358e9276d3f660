/*
 * Keeps the last view of the tray and passes it to the platform's icon, and turns menu actions
 * into window calls or events. Show, Notify, SetMinimiseToTray and the icon's creation are posted
 * through window_.post, while PageChanged, Close and OnAction touch the same unlocked members
 * directly, so they belong on the thread that runs those tasks. Posted tasks hold only weak
 * pointers and do nothing once the shell is gone.
 */
#include "tray_shell.h"

#include <utility>

namespace orv::webhost {

std::string TrayTooltip(const TrayView& view) {
  const std::string prefix = std::string(kTrayTitle) + "：";
  switch (view.state) {
    case TrayState::kConnected:
      return prefix + "已连接 " + view.deviceName;
    case TrayState::kWorking:
      return prefix + "正在连接…";
    case TrayState::kDisconnected:
      break;
  }
  // Also reached by a value outside the enum, so every path returns a text.
  return prefix + "未连接";
}

std::string_view TrayIconName(TrayState state) {
  switch (state) {
    case TrayState::kConnected:
      return "orvantis-vnet-tray-connected";
    case TrayState::kWorking:
      return "orvantis-vnet-tray-working";
    case TrayState::kDisconnected:
      break;
  }
  return "orvantis-vnet-tray-disconnected";
}

TrayShell::TrayShell(TrayWindow window, bridge::PostEvent postEvent, Clock now)
    : window_(std::move(window)), postEvent_(std::move(postEvent)), now_(std::move(now)) {}

std::shared_ptr<TrayShell> TrayShell::Create(
    TrayWindow window, bridge::PostEvent postEvent,
    std::function<std::unique_ptr<TrayIcon>(std::function<void(TrayAction)>)> makeIcon, Clock now) {
  auto shell = std::shared_ptr<TrayShell>(new TrayShell(std::move(window), std::move(postEvent), std::move(now)));
  shell->window_.post([weak = std::weak_ptr<TrayShell>(shell), makeIcon = std::move(makeIcon)] {
    const auto self = weak.lock();
    // Close may run before this task; without the check an icon would appear after closing.
    if (!self || self->closed_) return;
    // The shell owns the icon, so a strong pointer in its callback would form a cycle and keep
    // both alive.
    self->icon_ = makeIcon([weak](TrayAction action) {
      if (const auto owner = weak.lock()) owner->OnAction(action);
    });
    if (self->icon_) self->icon_->Show(self->shown_);
  });
  return shell;
}

void TrayShell::Apply(const TrayView& view) {
  // Stored even without an icon: Create's task shows it later, and OnAction checks clicks against
  // it.
  shown_ = view;
  if (icon_) icon_->Show(view);
}

void TrayShell::Show(TrayView view) {
  window_.post([weak = weak_from_this(), view = std::move(view)] {
    if (const auto self = weak.lock()) self->Apply(view);
  });
}

void TrayShell::SetMinimiseToTray(bool on) {
  window_.post([weak = weak_from_this(), on] {
    if (const auto self = weak.lock(); self && self->window_.setHideOnMinimise) self->window_.setHideOnMinimise(on);
  });
}

void TrayShell::Notify(std::string text) {
  window_.post([weak = weak_from_this(), text = std::move(text)] {
    const auto self = weak.lock();
    if (!self || !self->icon_) return;
    // The user who is looking at the window sees the change there.
    if (self->window_.inFront && self->window_.inFront()) return;
    // Taken after the checks above, so a text held back there does not count as shown. With an
    // interval of 10 s, a text shown at 0 s is dropped at 4 s without renewing its time, and shows
    // again at 10 s.
    const auto now = self->now_();
    // Only the texts shown within the last interval are remembered.
    std::erase_if(self->lastShown_, [&](const auto& entry) { return now - entry.second >= kSameTextInterval; });
    if (self->lastShown_.contains(text)) return;
    self->lastShown_[text] = now;
    self->icon_->Notify(text);
  });
}

void TrayShell::PageChanged() {
  // An already idle tray is not redrawn. A field added to the view needs a test here too, or its
  // old value can survive a page change.
  if (shown_.state != TrayState::kDisconnected || shown_.startStopEnabled || shown_.openShareEnabled ||
      shown_.running || !shown_.deviceName.empty())
    Apply(TrayView{});
}

void TrayShell::Close() {
  closed_ = true;
  icon_.reset();
}

void TrayShell::OnAction(TrayAction action) {
  switch (action) {
    case TrayAction::kShowWindow:
      if (window_.show) window_.show();
      return;
    case TrayAction::kQuit:
      if (window_.close) window_.close();
      return;
    case TrayAction::kStart:
      // Only what the menu offered now: a stale click on a menu that changed meanwhile does nothing.
      if (!shown_.startStopEnabled || shown_.running) return;
      postEvent_("tray.start", nullptr);
      return;
    case TrayAction::kStop:
      if (!shown_.startStopEnabled || !shown_.running) return;
      postEvent_("tray.stop", nullptr);
      return;
    case TrayAction::kOpenShare:
      if (!shown_.openShareEnabled) return;
      postEvent_("tray.openShare", nullptr);
      return;
  }
}

}  // namespace orv::webhost
