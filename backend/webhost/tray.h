#pragma once
// The tray icon of one platform: Linux, a StatusNotifierItem through libayatana-appindicator3 with
// the desktop's notification service through libnotify (tray_appindicator.cpp); Windows,
// Shell_NotifyIconW with its balloon (tray_win.cpp). Created, used and destroyed on the window's
// thread; the menu's actions arrive there too. TrayShell (tray_shell.h) holds the rules.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host_context.h"

namespace orv::webhost {

using bridge::TrayState;
using bridge::TrayView;

enum class TrayAction { kShowWindow, kStart, kStop, kOpenShare, kQuit };

// The texts the tray shows.
inline constexpr std::string_view kTrayTitle = "orvantis-vnet";
inline constexpr std::string_view kMenuShowWindow = "显示主窗口";
inline constexpr std::string_view kMenuStart = "启动";
inline constexpr std::string_view kMenuStop = "停止";
inline constexpr std::string_view kMenuOpenShare = "打开共享";
inline constexpr std::string_view kMenuQuit = "退出";

// "orvantis-vnet：已连接 <device name>", "orvantis-vnet：正在连接…" or "orvantis-vnet：未连接".
std::string TrayTooltip(const TrayView& view);

// The icon's name for a state: the file name (without ".png") of its picture beside the Linux
// program, and the suffix of its resource's name in the Windows program.
std::string_view TrayIconName(TrayState state);

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void Show(const TrayView& view) = 0;
  // Shows a notification with the program's name as its title.
  virtual void Notify(const std::string& text) = 0;
};

// The platform's tray icon, not yet showing anything; `onAction` is called on the window's thread.
// Never fails: where the desktop shows no such icons, nothing is seen.
std::unique_ptr<TrayIcon> CreateTrayIcon(std::function<void(TrayAction)> onAction);

}  // namespace orv::webhost
