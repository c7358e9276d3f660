#pragma once
// The tray icon on Windows, exposed for its tests: Shell_NotifyIconW is replaceable, so that they
// can record every call and its data.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <functional>
#include <memory>

#include "tray.h"

namespace orv::webhost {

using ShellNotifyFn = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

// The window class of the icon's hidden window, its icon's id and the message it is told of clicks
// with, and the menu's command ids (WM_COMMAND to that window).
inline constexpr const wchar_t* kTrayWindowClass = L"OrvantisVnetTray";
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 20;
enum TrayCommand : UINT { kCommandShow = 100, kCommandStartStop, kCommandOpenShare, kCommandQuit };
// The icon resources of the three states (the program's own icon is 1).
inline constexpr int kTrayIconResourceConnected = 2;
inline constexpr int kTrayIconResourceWorking = 3;
inline constexpr int kTrayIconResourceDisconnected = 4;

std::unique_ptr<TrayIcon> CreateWin32TrayIcon(std::function<void(TrayAction)> onAction, ShellNotifyFn shellNotify);

}  // namespace orv::webhost
