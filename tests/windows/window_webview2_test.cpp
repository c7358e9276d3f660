// The WebView2 window's runtime check under wine, which has no WebView2 runtime: the installed
// version is faked in the registry and the message boxes are replaced, so the check's paths are
// reached without a runtime, a display or a download.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "window_webview2.h"

namespace orv::webhost {
namespace {

struct ShownBox {
  std::string text, caption;
  DialogKind kind;
};

// Sets or removes the Evergreen runtime's version value (32-bit registry view) for one test.
class RuntimeVersion : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey =
      L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  void Install(const std::wstring& version) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  void TearDown() override { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_32KEY, 0); }

  // Runs the whole window host with Cancel pressed on every box.
  std::expected<void, std::string> RunWindow() {
    static const EmbeddedAsset kIndex[] = {{"index.html", "<html><head></head><body>x</body></html>"}};
    TableTree tree(kIndex);
    bridge::Registry registry;
    WindowSettings settings;
    settings.title = "test";
    settings.dataDir = std::filesystem::temp_directory_path() / "orv-webview2-test";
    WindowHooks hooks;
    hooks.onStartup = [this](const HostContext&) { ++hookCalls; };
    hooks.onShutdown = [this] { ++hookCalls; };
    return RunWebView2Window(tree, settings, registry, hooks, [this](const std::string& text,
                                                                     const std::string& caption, DialogKind kind) {
      boxes.push_back({text, caption, kind});
      return DialogAnswer::kCancel;
    });
  }
  std::vector<ShownBox> boxes;
  int hookCalls = 0;
};

TEST_F(RuntimeVersion, MissingRuntimeAsksAndCancelEndsStartUp) {
  for (const wchar_t* pv : {L"", L"0.0.0.0"}) {  // no value, or the "uninstalled" marker
    boxes.clear();
    if (*pv) Install(pv);
    auto result = RunWindow();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "WebView2 runtime not installed");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Missing Requirements");
    EXPECT_EQ(boxes[0].text,
              "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
              "silently so please wait.");
    EXPECT_EQ(boxes[0].kind, DialogKind::kOkCancel);
    EXPECT_EQ(hookCalls, 0);  // no window, no hooks
  }
}

TEST_F(RuntimeVersion, OlderRuntimeAsksForAnUpdate) {
  Install(L"94.0.992.30");
  auto result = RunWindow();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "WebView2 runtime not installed");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Missing Requirements");
  EXPECT_EQ(boxes[0].text,
            "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will "
            "download silently so please wait.");
}

TEST_F(RuntimeVersion, RecentEnoughRuntimeIsNotQuestioned) {
  Install(L"94.0.992.31");
  auto result = RunWindow();
  // Wine has no runtime files behind the version, so loading it fails, without any box or hook.
  ASSERT_FALSE(result);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(hookCalls, 0);
}

TEST(CompareBrowserVersions, ComparesNumberByNumber) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"94.0.992.31", "94.0.992.31", 0}, {"94.0.992.30", "94.0.992.31", -1}, {"100.0.0.0", "94.0.992.31", 1},
      {"94.0.1000.0", "94.0.992.31", 1},  {"94.0", "94.0.0.0", 0},            {"120.0.2210.91 beta", "94.0.992.31", 1},
  };
  for (const auto& c : cases) {
    const int result = CompareBrowserVersions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace orv::webhost
