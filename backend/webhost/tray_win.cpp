// The tray icon on Windows: Shell_NotifyIconW (version 4) on a hidden top-level window of its own,
// which hears the clicks and the menu's commands, and Explorer's TaskbarCreated broadcast after a
// restart (a message-only window would not), when the icon is added again. Notifications are the
// icon's balloon, which Windows 10 and 11 show as a toast.
#include "tray_win.h"

// clang-format off
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <string>
#include <utility>

#include "win_util.h"

namespace orv::webhost {

namespace {

using platform::win::Widen;

// Copies `text` into a fixed field, cut at a whole character with "…" when it does not fit.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = Widen(text);
  if (wide.size() >= N) {
    std::size_t keep = N - 2;
    if (keep > 0 && IS_HIGH_SURROGATE(wide[keep - 1])) --keep;
    wide = wide.substr(0, keep) + L"\u2026";
  }
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(wide.begin(), wide.end(), field);
}

int IconResource(TrayState state) {
  switch (state) {
    case TrayState::kConnected:
      return kTrayIconResourceConnected;
    case TrayState::kWorking:
      return kTrayIconResourceWorking;
    case TrayState::kDisconnected:
      break;
  }
  return kTrayIconResourceDisconnected;
}

class Win32Tray final : public TrayIcon {
 public:
  Win32Tray(std::function<void(TrayAction)> onAction, ShellNotifyFn shellNotify)
      : onAction_(std::move(onAction)), shellNotify_(std::move(shellNotify)) {
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&windowClass);
    hwnd_ = CreateWindowExW(0, kTrayWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    const int size = GetSystemMetrics(SM_CXSMICON);
    for (TrayState state : {TrayState::kConnected, TrayState::kWorking, TrayState::kDisconnected}) {
      auto icon = static_cast<HICON>(
          LoadImageW(instance, MAKEINTRESOURCEW(IconResource(state)), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
      // Without the pictures (a test's executable), the program's icon or the system's.
      owned_[static_cast<int>(state)] = icon != nullptr;
      if (!icon) icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
      icons_[static_cast<int>(state)] = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
    }
  }

  ~Win32Tray() override {
    if (added_) {
      NOTIFYICONDATAW data = Base();
      shellNotify_(NIM_DELETE, &data);
    }
    if (hwnd_) DestroyWindow(hwnd_);
    for (int i = 0; i < 3; ++i)
      if (owned_[i]) DestroyIcon(icons_[i]);
  }

  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  void Show(const TrayView& view) override {
    view_ = view;
    NOTIFYICONDATAW data = Base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icons_[static_cast<int>(view.state)];
    CopyField(data.szTip, TrayTooltip(view));
    if (added_ && shellNotify_(NIM_MODIFY, &data)) return;
    Add(data);
  }

  void Notify(const std::string& text) override {
    if (!added_) return;
    NOTIFYICONDATAW data = Base();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    CopyField(data.szInfoTitle, std::string(kTrayTitle));
    CopyField(data.szInfo, text);
    shellNotify_(NIM_MODIFY, &data);
  }

 private:
  NOTIFYICONDATAW Base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kTrayIconId;
    return data;
  }

  void Add(NOTIFYICONDATAW& data) {
    added_ = shellNotify_(NIM_ADD, &data) != FALSE;
    if (!added_) return;  // no notification area now; TaskbarCreated brings it back
    data.uVersion = NOTIFYICON_VERSION_4;
    shellNotify_(NIM_SETVERSION, &data);
  }

  void ShowMenu(POINT at) {
    HMENU menu = CreatePopupMenu();
    auto item = [&](UINT id, std::string_view label, bool enabled) {
      AppendMenuW(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), id, Widen(label).c_str());
    };
    item(kCommandShow, kMenuShowWindow, true);
    item(kCommandStartStop, view_.running ? kMenuStop : kMenuStart, view_.startStopEnabled);
    item(kCommandOpenShare, kMenuOpenShare, view_.openShareEnabled);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    item(kCommandQuit, kMenuQuit, true);
    // The menu closes when the user clicks elsewhere only if its window is in front; the command
    // arrives as WM_COMMAND.
    SetForegroundWindow(hwnd_);
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void OnCommand(UINT id) {
    switch (id) {
      case kCommandShow:
        onAction_(TrayAction::kShowWindow);
        break;
      case kCommandStartStop:
        onAction_(view_.running ? TrayAction::kStop : TrayAction::kStart);
        break;
      case kCommandOpenShare:
        onAction_(TrayAction::kOpenShare);
        break;
      case kCommandQuit:
        onAction_(TrayAction::kQuit);
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == self->taskbarCreated_) {
      // Explorer started again: its notification area knows nothing of the icon.
      self->added_ = false;
      self->Show(self->view_);
      return 0;
    }
    switch (message) {
      case kTrayCallbackMessage:
        // Version 4: the event in the low word of lParam, the anchor point in wParam.
        switch (LOWORD(lParam)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
            self->onAction_(TrayAction::kShowWindow);
            break;
          case WM_CONTEXTMENU:
            self->ShowMenu(POINT{GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND:
        if (HIWORD(wParam) == 0) self->OnCommand(LOWORD(wParam));
        return 0;
      case WM_DESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  std::function<void(TrayAction)> onAction_;
  ShellNotifyFn shellNotify_;
  UINT taskbarCreated_ = 0;
  HWND hwnd_ = nullptr;
  HICON icons_[3] = {};  // by TrayState
  bool owned_[3] = {};
  TrayView view_;
  bool added_ = false;
};

}  // namespace

std::unique_ptr<TrayIcon> CreateWin32TrayIcon(std::function<void(TrayAction)> onAction, ShellNotifyFn shellNotify) {
  return std::make_unique<Win32Tray>(std::move(onAction), std::move(shellNotify));
}

std::unique_ptr<TrayIcon> CreateTrayIcon(std::function<void(TrayAction)> onAction) {
  return CreateWin32TrayIcon(std::move(onAction),
                             [](DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data); });
}

}  // namespace orv::webhost
