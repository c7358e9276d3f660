// The Windows tray icon under wine, with Shell_NotifyIconW replaced by a recorder: the calls and
// their data, the icon's window's messages driving the menu, and Explorer's TaskbarCreated broadcast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray_win.h"

namespace orv::webhost {
namespace {

// Runs the tray icon against a fake shell and checks what it sends and which menu actions it
// reports. A Fixture owns the icon and gives it two callbacks: one collects actions, the other
// records each shell call and answers with shellAnswers. Tests call Show or Notify, or send
// messages to the icon's window, then compare the recorded lists. Show has to come before menu
// messages, because the start/stop command depends on the view shown last.
struct Call {
  DWORD message;
  // Held by value, so a later change to the caller's structure cannot alter what was recorded.
  NOTIFYICONDATAW data;
};

struct Fixture {
  std::vector<Call> calls;
  std::vector<TrayAction> actions;
  bool shellAnswers = true;
  // Declared last on purpose: members are destroyed in reverse order, and the icon still calls the
  // recorder with NIM_DELETE while it is being destroyed, so calls and shellAnswers must outlive
  // it. Both lambdas capture this, so a Fixture has to stay where it was built.
  std::unique_ptr<TrayIcon> tray = CreateWin32TrayIcon([this](TrayAction action) { actions.push_back(action); },
                                                       [this](DWORD message, NOTIFYICONDATAW* data) {
                                                         calls.push_back({message, *data});
                                                         return shellAnswers ? TRUE : FALSE;
                                                       });
  // Searches by class among top-level windows, so only one Fixture should be alive at a time. A
  // message-only window would not be found, nor would it receive broadcasts.
  HWND window() const { return FindWindowW(kTrayWindowClass, nullptr); }
  std::vector<DWORD> messages() const {
    std::vector<DWORD> out;
    for (const auto& call : calls) out.push_back(call.message);
    return out;
  }
};

const TrayView kConnected{TrayState::kConnected, "客厅 NAS", true, true, true};
const TrayView kStopped{TrayState::kDisconnected, "", false, true, false};

TEST(Win32Tray, AddsItsIconOnceThenModifiesIt) {
  Fixture f;
  EXPECT_TRUE(f.calls.empty()) << "nothing is shown before the first state";
  f.tray->Show(kStopped);
  f.tray->Show(TrayView{TrayState::kWorking, "", false, true, false});
  f.tray->Show(kConnected);
  // Three Show calls give four messages, since the first one both adds the icon and sets its
  // version.
  ASSERT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY, NIM_MODIFY}));
  const auto& added = f.calls[0].data;
  EXPECT_EQ(added.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(added.hWnd, f.window());
  EXPECT_EQ(added.uID, kTrayIconId);
  // NIF_SHOWTIP is needed because under version 4 the shell otherwise suppresses the standard
  // tooltip.
  EXPECT_EQ(added.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(added.uCallbackMessage, kTrayCallbackMessage);
  EXPECT_EQ(std::wstring(added.szTip), L"orvantis-vnet：未连接");
  // Version 4 also decides the callback's layout: the event is in the low word of lParam and the
  // icon's id in the high word, as the menu cases below build it.
  EXPECT_EQ(f.calls[1].data.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));
  EXPECT_EQ(std::wstring(f.calls[2].data.szTip), L"orvantis-vnet：正在连接…");
  EXPECT_EQ(std::wstring(f.calls[3].data.szTip), L"orvantis-vnet：已连接 客厅 NAS");
  // Each state has its own picture, from the executable's resources.
  const HICON stopped = added.hIcon, working = f.calls[2].data.hIcon, connected = f.calls[3].data.hIcon;
  EXPECT_NE(stopped, nullptr);
  EXPECT_NE(stopped, working);
  EXPECT_NE(working, connected);
  EXPECT_NE(stopped, connected);
  ICONINFO info{};
  // GetIconInfo creates new bitmaps that belong to the caller, hence the two DeleteObject calls.
  ASSERT_TRUE(GetIconInfo(connected, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(SM_CXSMICON));
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
}

TEST(Win32Tray, ALongDeviceNameIsCutToTheTooltipsRoomAtAWholeCharacter) {
  for (const std::string unit : {"名", "\U0001F5A5"}) {  // one UTF-16 unit each, and a surrogate pair
    SCOPED_TRACE(unit);
    Fixture f;
    std::string name;
    // Gives 200 or 400 UTF-16 units, either of them too long for szTip.
    for (int i = 0; i < 200; ++i) name += unit;
    f.tray->Show(TrayView{TrayState::kConnected, name, true, true, true});
    ASSERT_FALSE(f.calls.empty());
    const std::wstring tip = f.calls[0].data.szTip;
    // szTip holds 128 units, one of them the terminator, so at most 127 are usable. The bound of
    // 126 allows for one unit left over where a surrogate pair would not fit.
    EXPECT_GE(tip.size(), std::size(f.calls[0].data.szTip) - 2);
    EXPECT_TRUE(tip.starts_with(L"orvantis-vnet：已连接 "));
    // Keeps tip.size() - 2 below from wrapping around.
    ASSERT_GE(tip.size(), 2u);
    EXPECT_EQ(tip.back(), L'\u2026');
    EXPECT_FALSE(IS_HIGH_SURROGATE(tip[tip.size() - 2])) << "half a character before the ellipsis";
  }
}

TEST(Win32Tray, TheWindowsMessagesDriveTheMenu) {
  struct Case {
    const char* what;
    TrayView view;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::vector<TrayAction> actions;
  };
  // A menu command has 0 in the high word of wParam and an accelerator has 1, so the kCommandQuit
  // case with 1 must do nothing although its low word matches.
  const std::vector<Case> cases = {
      {"显示主窗口", kStopped, WM_COMMAND, kCommandShow, 0, {TrayAction::kShowWindow}},
      {"启动 while stopped", kStopped, WM_COMMAND, kCommandStartStop, 0, {TrayAction::kStart}},
      {"停止 while running", kConnected, WM_COMMAND, kCommandStartStop, 0, {TrayAction::kStop}},
      {"打开共享", kConnected, WM_COMMAND, kCommandOpenShare, 0, {TrayAction::kOpenShare}},
      {"退出", kConnected, WM_COMMAND, kCommandQuit, 0, {TrayAction::kQuit}},
      {"an unknown command", kConnected, WM_COMMAND, 7, 0, {}},
      {"an accelerator's command", kConnected, WM_COMMAND, MAKEWPARAM(kCommandQuit, 1), 0, {}},
      {"a click on the icon",
       kStopped,
       kTrayCallbackMessage,
       0,
       MAKELPARAM(NIN_SELECT, kTrayIconId),
       {TrayAction::kShowWindow}},
      {"the keyboard on the icon",
       kStopped,
       kTrayCallbackMessage,
       0,
       MAKELPARAM(NIN_KEYSELECT, kTrayIconId),
       {TrayAction::kShowWindow}},
      {"the pointer over the icon", kStopped, kTrayCallbackMessage, 0, MAKELPARAM(WM_MOUSEMOVE, kTrayIconId), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.tray->Show(c.view);
    ASSERT_NE(f.window(), nullptr);
    // SendMessageW returns only after the window has handled the message, so the actions can be
    // compared at once.
    SendMessageW(f.window(), c.message, c.wParam, c.lParam);
    EXPECT_EQ(f.actions, c.actions);
  }
}

TEST(Win32Tray, TaskbarCreatedAddsTheIconAgainWithWhatItShows) {
  Fixture f;
  f.tray->Show(kStopped);
  f.tray->Show(kConnected);
  // Forgets the first add, so that only calls caused by the broadcast are compared.
  f.calls.clear();
  // Explorer restarted: it tells every top-level window.
  DWORD_PTR result = 0;
  // RegisterWindowMessageW gives the same number for the same text throughout the session. The
  // timeout and SMTO_ABORTIFHUNG keep another program's hung window from blocking the test.
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 2000, &result);
  // A new taskbar does not know the icon, so it takes NIM_ADD and the version again, not
  // NIM_MODIFY.
  ASSERT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  EXPECT_EQ(std::wstring(f.calls[0].data.szTip), L"orvantis-vnet：已连接 客厅 NAS");
  EXPECT_EQ(f.calls[0].data.hWnd, f.window());
  // And the menu still follows what it shows.
  SendMessageW(f.window(), WM_COMMAND, kCommandStartStop, 0);
  EXPECT_EQ(f.actions, std::vector<TrayAction>{TrayAction::kStop});
}

TEST(Win32Tray, WithoutANotificationAreaItWaitsForTaskbarCreated) {
  Fixture f;
  f.shellAnswers = false;
  f.tray->Show(kStopped);
  f.tray->Show(kConnected);  // not added yet: it tries to add again
  f.tray->Notify("连接已恢复");
  // A refused NIM_ADD is not followed by NIM_SETVERSION, and Notify sends nothing, which leaves
  // one call for each Show.
  EXPECT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD})) << "no balloon on an icon not there";
  f.shellAnswers = true;
  f.calls.clear();
  SendMessageW(f.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
}

TEST(Win32Tray, NotificationsAreTheIconsBalloon) {
  Fixture f;
  f.tray->Show(kConnected);
  f.calls.clear();
  f.tray->Notify("连接已中断，正在自动恢复…");
  ASSERT_EQ(f.messages(), std::vector<DWORD>{NIM_MODIFY});
  const auto& data = f.calls[0].data;
  // With NIF_INFO alone, the modify leaves the icon's picture and tooltip as they are.
  EXPECT_EQ(data.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(data.uID, kTrayIconId);
  EXPECT_EQ(data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO | NIIF_RESPECT_QUIET_TIME));
  EXPECT_EQ(std::wstring(data.szInfoTitle), L"orvantis-vnet");
  EXPECT_EQ(std::wstring(data.szInfo), L"连接已中断，正在自动恢复…");
}

TEST(Win32Tray, LeavesTheNotificationAreaWhenDestroyed) {
  Fixture f;
  f.tray->Show(kStopped);
  // Read before the reset, since the window can no longer be found by class afterwards.
  const HWND window = f.window();
  f.tray.reset();
  ASSERT_FALSE(f.calls.empty());
  // The last call must be the removal, and it must name the same window that added the icon.
  EXPECT_EQ(f.calls.back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(f.calls.back().data.hWnd, window);
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace orv::webhost
