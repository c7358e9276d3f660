// The tray's rules, with a recording icon and a window whose thread is a queue the test runs: what
// the icon shows, where the menu's actions go, which notifications are shown and when.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tray_shell.h"

namespace orv::webhost {
namespace {

using namespace std::chrono_literals;

// What the icon was told, kept outside the icon so that tests can still read it after the shell
// has gone. Calling act stands for the user picking a menu item.
struct Recorded {
  std::vector<TrayView> shown;
  std::vector<std::string> notified;
  std::function<void(TrayAction)> act;
};

// Keeps only a reference, so the Recorded must outlive the icon.
class RecordingIcon final : public TrayIcon {
 public:
  explicit RecordingIcon(Recorded& record) : record_(record) {}
  void Show(const TrayView& view) override { record_.shown.push_back(view); }
  void Notify(const std::string& text) override { record_.notified.push_back(text); }

 private:
  Recorded& record_;
};

// The callbacks capture this, so a Fixture must stay where it was built. The tray is declared last
// and so destroyed first, while the record and queues it refers to still exist.
struct Fixture {
  Recorded record;
  std::deque<std::function<void()>> windowThread;
  std::vector<std::string> events;
  std::vector<std::string> window;  // the window's controls as called
  bool inFront = false;
  // Moves only when a test advances it, so the one-minute rule is checked without waiting.
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<TrayShell> tray;

  Fixture() {
    TrayWindow controls;
    controls.post = [this](std::function<void()> work) { windowThread.push_back(std::move(work)); };
    controls.show = [this] { window.push_back("show"); };
    controls.close = [this] { window.push_back("close"); };
    controls.inFront = [this] { return inFront; };
    controls.setHideOnMinimise = [this](bool on) { window.push_back(on ? "hide on minimise" : "keep on minimise"); };
    // The event sink keeps the name and ignores the JSON that comes with it. The icon factory is
    // where act gets filled, so a test can use the menu only after the shell has made its icon.
    tray = TrayShell::Create(
        controls, [this](std::string_view name, const nlohmann::ordered_json&) { events.emplace_back(name); },
        [this](std::function<void(TrayAction)> act) {
          record.act = std::move(act);
          return std::make_unique<RecordingIcon>(record);
        },
        [this] { return now; });
  }
  void RunWindowThread() {
    while (!windowThread.empty()) {
      // Work is taken off the queue before it runs, so it may post more; the loop then runs that
      // in the same call.
      auto work = std::move(windowThread.front());
      windowThread.pop_front();
      work();
    }
  }
};

TrayView Connected() { return TrayView{TrayState::kConnected, "客厅的 NAS", true, true, true}; }

// All three views carry a device name, but only the connected one may show it.
TEST(TrayTooltip, SaysTheStateAndNamesTheDeviceWhenConnected) {
  EXPECT_EQ(TrayTooltip(Connected()), "orvantis-vnet：已连接 客厅的 NAS");
  EXPECT_EQ(TrayTooltip(TrayView{TrayState::kWorking, "客厅的 NAS", true, true, false}), "orvantis-vnet：正在连接…");
  EXPECT_EQ(TrayTooltip(TrayView{TrayState::kDisconnected, "客厅的 NAS", false, true, false}), "orvantis-vnet：未连接");
}

TEST(TrayShell, ShowsNotConnectedFirstThenWhatThePageSaysOnTheWindowsThread) {
  Fixture f;
  f.tray->Show(Connected());
  EXPECT_TRUE(f.record.shown.empty()) << "nothing is done off the window's thread";
  f.RunWindowThread();
  // Show was called before the window's thread had run at all, yet the starting view still comes
  // first and the page's view second.
  ASSERT_EQ(f.record.shown.size(), 2u);
  EXPECT_EQ(f.record.shown[0].state, TrayState::kDisconnected);
  EXPECT_FALSE(f.record.shown[0].startStopEnabled);
  EXPECT_EQ(f.record.shown[1].state, TrayState::kConnected);
  EXPECT_EQ(f.record.shown[1].deviceName, "客厅的 NAS");
}

TEST(TrayShell, ANewDocumentShowsNotConnectedWithNothingToStartOrStop) {
  Fixture f;
  f.tray->Show(Connected());
  f.RunWindowThread();
  // The queue is not run after this call, so the new view must be shown directly: two views before
  // it, three after.
  f.tray->PageChanged();
  ASSERT_EQ(f.record.shown.size(), 3u);
  EXPECT_EQ(f.record.shown.back().state, TrayState::kDisconnected);
  EXPECT_FALSE(f.record.shown.back().startStopEnabled);
  EXPECT_FALSE(f.record.shown.back().openShareEnabled);
  f.tray->PageChanged();  // already so: nothing more to show
  EXPECT_EQ(f.record.shown.size(), 3u);
  // Actions of the menu the old document had set do nothing now.
  f.record.act(TrayAction::kStop);
  f.record.act(TrayAction::kOpenShare);
  EXPECT_TRUE(f.events.empty());
}

TEST(TrayShell, MenuActionsGoToThePageOnlyWhileTheyApplyAndToTheWindowAlways) {
  struct Case {
    const char* what;
    TrayView view;
    TrayAction action;
    std::vector<std::string> events, window;
  };
  // These two differ only in the second flag, which alone decides whether kStart reaches the page.
  const TrayView stopped{TrayState::kDisconnected, "", false, true, false};
  const TrayView noOverlayIp{TrayState::kDisconnected, "", false, false, false};
  const std::vector<Case> cases = {
      {"start while stopped", stopped, TrayAction::kStart, {"tray.start"}, {}},
      {"start while running", Connected(), TrayAction::kStart, {}, {}},
      {"start without an overlay IP", noOverlayIp, TrayAction::kStart, {}, {}},
      {"stop while running", Connected(), TrayAction::kStop, {"tray.stop"}, {}},
      {"stop while stopped", stopped, TrayAction::kStop, {}, {}},
      {"open share when checked", Connected(), TrayAction::kOpenShare, {"tray.openShare"}, {}},
      {"open share when not", stopped, TrayAction::kOpenShare, {}, {}},
      {"show the window", noOverlayIp, TrayAction::kShowWindow, {}, {"show"}},
      {"quit", noOverlayIp, TrayAction::kQuit, {}, {"close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each row keeps events of one action out of the next.
    Fixture f;
    f.tray->Show(c.view);
    f.RunWindowThread();
    // The queue is not run again after the action, so its effect must be there when act returns.
    // Both lists are compared, so an action that also went to the other side would fail.
    f.record.act(c.action);
    EXPECT_EQ(f.events, c.events);
    EXPECT_EQ(f.window, c.window);
  }
}

TEST(TrayShell, NotificationsOnlyOutOfSightAndOnceAMinutePerText) {
  Fixture f;
  f.RunWindowThread();
  // Runs the queue after each call, so each notification is decided under the clock and inFront
  // value set just before it.
  auto notify = [&](const char* text) {
    f.tray->Notify(text);
    f.RunWindowThread();
  };
  f.inFront = true;
  notify("连接已恢复");
  EXPECT_TRUE(f.record.notified.empty()) << "the user sees the window";

  f.inFront = false;
  // Shown although the clock still reads zero, so a text not shown before must not be taken for
  // one shown at time zero.
  notify("连接已恢复");
  f.now += 59s;
  notify("连接已恢复");
  notify("证书将在 1 天内到期");  // another text has its own minute
  // The first text is now exactly 60 s old and is shown again, so the limit is inclusive. The
  // second was shown at 59 s, is 1 s old and stays held back, which makes three in all.
  f.now += 1s;
  notify("连接已恢复");
  notify("证书将在 1 天内到期");
  EXPECT_EQ(f.record.notified, (std::vector<std::string>{"连接已恢复", "证书将在 1 天内到期", "连接已恢复"}));

  // One held back in front of the user does not count towards the minute.
  f.now += 61s;
  f.inFront = true;
  notify("连接已中断，正在自动恢复…");
  f.inFront = false;
  // The clock has not moved since the held-back attempt. Had that one been counted, this would be
  // 0 s old and dropped; instead it is the fourth shown.
  notify("连接已中断，正在自动恢复…");
  EXPECT_EQ(f.record.notified.back(), "连接已中断，正在自动恢复…");
  EXPECT_EQ(f.record.notified.size(), 4u);
}

TEST(TrayShell, MinimisingIntoTheTrayIsTheWindowsOwnSetting) {
  Fixture f;
  f.tray->SetMinimiseToTray(true);
  f.tray->SetMinimiseToTray(false);
  // The setting waits for the window's thread like the views do, and both calls are then carried
  // out in order, not merged into the last one.
  EXPECT_TRUE(f.window.empty());
  f.RunWindowThread();
  EXPECT_EQ(f.window, (std::vector<std::string>{"hide on minimise", "keep on minimise"}));
}

TEST(TrayShell, AfterCloseNothingIsShownAndLateWorkDoesNothing) {
  Fixture f;
  // Shows the starting view, the one entry that the counts below expect.
  f.RunWindowThread();
  f.tray->Close();
  f.tray->Show(Connected());
  // inFront is false here, so it is the Close that keeps this text from being shown.
  f.tray->Notify("连接已恢复");
  f.RunWindowThread();
  EXPECT_EQ(f.record.shown.size(), 1u);
  EXPECT_TRUE(f.record.notified.empty());
  // Work still queued when the shell itself has gone finds nothing.
  f.tray->Show(Connected());
  // Drops the fixture's hold on the shell before the queue runs, so work left there must cope with
  // the shell being gone.
  f.tray.reset();
  f.RunWindowThread();
  EXPECT_EQ(f.record.shown.size(), 1u);
}

}  // namespace
}  // namespace orv::webhost
