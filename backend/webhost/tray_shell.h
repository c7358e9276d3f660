#pragma once
// The tray's rules, the same on every desktop window: what the icon and menu show, where the menu's
// actions go, when a notification may be shown.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host_context.h"
#include "tray.h"

namespace orv::webhost {

// What the window host gives the tray: its own window's controls, used on the window's thread only.
struct TrayWindow {
  // Hands `work` to the window's thread, to run in order. Any thread.
  std::function<void(std::function<void()>)> post;
  // Brings the window back (from hidden or minimised), in front with the focus.
  std::function<void()> show;
  // Closes the window exactly as its title bar's button does.
  std::function<void()> close;
  // Whether the window is shown, not minimised and the active one.
  std::function<bool()> inFront;
  // Whether minimising hides the window.
  std::function<void(bool)> setHideOnMinimise;
};

class TrayShell final : public bridge::DesktopTray, public std::enable_shared_from_this<TrayShell> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kSameTextInterval{1};

  // `makeIcon` is called once, on the window's thread, with the function that takes the icon's menu
  // actions. The menu's Start, Stop and open-share actions go to the page as the events "tray.start",
  // "tray.stop" and "tray.openShare", so that the page's own steps run; showing the window and
  // quitting are the window's own.
  static std::shared_ptr<TrayShell> Create(
      TrayWindow window, bridge::PostEvent postEvent,
      std::function<std::unique_ptr<TrayIcon>(std::function<void(TrayAction)>)> makeIcon = CreateTrayIcon,
      Clock now = std::chrono::steady_clock::now);

  void Show(TrayView view) override;
  void SetMinimiseToTray(bool on) override;
  void Notify(std::string text) override;

  // A new document in the web view: until the console says otherwise the icon shows "not
  // connected" with Start and Stop disabled. Window thread.
  void PageChanged();
  // The window has gone: the icon leaves the notification area. Window thread.
  void Close();

 private:
  TrayShell(TrayWindow window, bridge::PostEvent postEvent, Clock now);
  void OnAction(TrayAction action);
  void Apply(const TrayView& view);

  TrayWindow window_;
  bridge::PostEvent postEvent_;
  Clock now_;
  // Window thread only:
  std::unique_ptr<TrayIcon> icon_;
  bool closed_ = false;
  TrayView shown_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastShown_;  // by text
};

}  // namespace orv::webhost
