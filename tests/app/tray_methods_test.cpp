// App's tray methods as the page calls them: what reaches the window host's tray, what is refused
// before it, and what the page said before the host's start-up hook handed the tray over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"

namespace orv::app {
namespace {

// Keeps what it is told in call order, so a test can check how often the tray was reached as well
// as with what. The tests read the lists straight after a call, without a lock or a wait, so they
// count on App calling the tray before it returns.
struct RecordingTray final : bridge::DesktopTray {
  std::vector<bridge::TrayView> shown;
  std::vector<bool> minimise;
  std::vector<std::string> notified;
  void Show(bridge::TrayView view) override { shown.push_back(std::move(view)); }
  void SetMinimiseToTray(bool on) override { minimise.push_back(on); }
  void Notify(std::string text) override { notified.push_back(std::move(text)); }
};

// Handing the tray over already makes App show a state, so a test built on this starts with one
// recorded view and not with none.
struct WithTray {
  App app;
  // The fixture keeps its own reference beside the one in the host context, so the recordings stay
  // readable whatever App does with its copy.
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  WithTray() {
    app.SetContext(webhost::HostContext{[](std::string_view, const nlohmann::ordered_json&) {}, tray});
  }
};

// Of the three flags passed below only the middle one is false, so a mix-up between it and either
// neighbour shows up.
TEST(TrayMethods, TheStateReachesTheTray) {
  WithTray f;
  ASSERT_EQ(f.tray->shown.size(), 1u) << "the state so far, not connected, when the tray arrives";
  EXPECT_EQ(f.tray->shown[0].state, bridge::TrayState::kDisconnected);
  struct Case {
    const char* state;
    bridge::TrayState expected;
  } cases[] = {{"connected", bridge::TrayState::kConnected},
               {"working", bridge::TrayState::kWorking},
               {"disconnected", bridge::TrayState::kDisconnected}};
  for (const auto& c : cases) {
    ASSERT_TRUE(f.app.SetTray(c.state, "客厅 NAS", true, false, true));
    // The first entry is the view from the hand-over, so the newest is the one to check. The
    // reference lasts only until the next view is appended, which is why each round takes it
    // again.
    const auto& view = f.tray->shown.back();
    EXPECT_EQ(view.state, c.expected) << c.state;
    EXPECT_EQ(view.deviceName, "客厅 NAS");
    EXPECT_TRUE(view.running);
    EXPECT_FALSE(view.startStopEnabled);
    EXPECT_TRUE(view.openShareEnabled);
  }
}

TEST(TrayMethods, RefusesWhatTheTrayCannotShow) {
  WithTray f;
  // The boundary is tried from both sides: this length is accepted, and one byte more is refused
  // in the table. The expected message spells the limit out as 256, so a changed constant needs a
  // changed text here.
  const std::string longest(kMaxTrayDeviceName, 'n');
  ASSERT_TRUE(f.app.SetTray("connected", longest, true, true, true)) << "the longest name is taken";
  // Names fail either as control characters or as broken UTF-8. C2 85 is well formed but stands
  // for U+0085, while C0 AF spells 2F in two bytes, ED A0 80 would be U+D800 and F4 90 80 80 would
  // be U+110000. The NUL case passes its length, as a plain literal would end after the "a".
  struct Case {
    std::string state, name, error;
  } cases[] = {
      {"Connected", "", "SetTray: the state is none of connected, working, disconnected"},
      {"", "", "SetTray: the state is none of connected, working, disconnected"},
      {"connected", longest + "n", "SetTray: the device name is longer than 256 bytes"},
      {"connected", "a\nb", "SetTray: the device name is not UTF-8 text on one line"},
      {"connected", "tab\there", "SetTray: the device name is not UTF-8 text on one line"},
      {"connected", "\x7f", "SetTray: the device name is not UTF-8 text on one line"},
      {"connected", "\xc2\x85", "SetTray: the device name is not UTF-8 text on one line"},  // NEL
      {"connected", "\xff", "SetTray: the device name is not UTF-8 text on one line"},
      {"connected", "\xe5\xae", "SetTray: the device name is not UTF-8 text on one line"},          // cut short
      {"connected", "\xc0\xaf", "SetTray: the device name is not UTF-8 text on one line"},          // overlong
      {"connected", "\xed\xa0\x80", "SetTray: the device name is not UTF-8 text on one line"},      // surrogate
      {"connected", "\xf4\x90\x80\x80", "SetTray: the device name is not UTF-8 text on one line"},  // past U+10FFFF
      {"connected", std::string("a\0b", 3), "SetTray: the device name is not UTF-8 text on one line"},
  };
  const auto before = f.tray->shown.size();
  for (const auto& c : cases) {
    auto set = f.app.SetTray(c.state, c.name, true, true, true);
    ASSERT_FALSE(set) << c.error;
    EXPECT_EQ(set.error(), c.error);
  }
  EXPECT_EQ(f.tray->shown.size(), before) << "a refused state is not shown";
  // Two-byte and four-byte characters are accepted, and the refusals before this leave SetTray
  // usable.
  EXPECT_TRUE(f.app.SetTray("connected", "NAS 😀 ü", true, true, true));
}

// The page picks a notification by its key and the tray receives the fixed text. The table is
// walked in its own order, so a new, removed or reordered entry changes the expected list.
TEST(TrayMethods, NotificationsByNameOnly) {
  WithTray f;
  for (const auto& n : kNotifications) ASSERT_TRUE(f.app.Notify(std::string(n.name)));
  EXPECT_EQ(f.tray->notified, (std::vector<std::string>{"连接已中断，正在自动恢复…", "连接已恢复",
                                                        "证书将在 1 天内到期", "证书已过期，连接已停止。"}));
  // Near misses: no name, wrong case, the displayed text itself and a trailing space. The lookup
  // has to match exactly.
  for (const char* name : {"", "connectionlost", "连接已恢复", "connectionLost "}) {
    auto refused = f.app.Notify(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "Notify: no notification of that name");
  }
  EXPECT_EQ(f.tray->notified.size(), 4u);
}

// The calls before SetContext are the point of this test. State and minimise setting are held
// until a tray arrives, while the notification is dropped.
TEST(TrayMethods, WhatThePageSaidBeforeTheTrayArrivedIsAppliedThen) {
  App app;
  ASSERT_TRUE(app.SetTray("working", "NAS", false, true, false));
  app.SetMinimiseToTray(true);
  ASSERT_TRUE(app.Notify("connectionRestored")) << "no tray yet: nothing to show it, no error";
  auto tray = std::make_shared<RecordingTray>();
  app.SetContext(webhost::HostContext{[](std::string_view, const nlohmann::ordered_json&) {}, tray});
  // One view, not two: the page's state replaces the disconnected default instead of following it.
  ASSERT_EQ(tray->shown.size(), 1u);
  EXPECT_EQ(tray->shown[0].state, bridge::TrayState::kWorking);
  EXPECT_EQ(tray->minimise, std::vector<bool>{true});
  EXPECT_TRUE(tray->notified.empty()) << "a notification is for its moment only";
  // With the tray in place the setting goes straight through, after the one replayed at the
  // hand-over.
  app.SetMinimiseToTray(false);
  EXPECT_EQ(tray->minimise, (std::vector<bool>{true, false}));
}

// The context here names no tray, so this covers a host that has none, as opposed to one whose
// tray is still to come.
TEST(TrayMethods, WithoutATrayTheyDoNothingAndSucceed) {
  App app;
  app.SetContext(webhost::HostContext{[](std::string_view, const nlohmann::ordered_json&) {}});
  EXPECT_TRUE(app.SetTray("connected", "NAS", true, true, true));
  EXPECT_TRUE(app.Notify("certificateExpired"));
  app.SetMinimiseToTray(true);
}

}  // namespace
}  // namespace orv::app
