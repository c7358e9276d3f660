// The WebView2 window under wine, which cannot run the WebView2 runtime: the runtime check with the
// installed version faked in the registry, the installer's start, and the window itself on a
// stand-in runtime (webview2_stand_in.cpp) that acts out a page, a closing user and a crash. Message
// boxes are replaced, so nothing waits for a click.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win_test_support.h"  // winsock2.h before windows.h; ImportHook

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "webview2_runtime.h"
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
    return RunWebView2Window(tree, settings, registry, hooks,
                             [this](const std::string& text, const std::string& caption, DialogKind kind) {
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

// ---- the installer's start -------------------------------------------------------------------------

// CreateProcessW of this executable, replaced: before the real call it tries what an attacker would,
// writing over the installer that is about to start.
std::filesystem::path installerPath;
std::atomic<int> installerStarts{0};
std::atomic<bool> writableAtStart{false};
decltype(&CreateProcessW) realCreateProcess = nullptr;

bool Writable(const std::filesystem::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

BOOL WINAPI CreateProcessTryingToWrite(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                       LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                       LPPROCESS_INFORMATION info) {
  ++installerStarts;
  writableAtStart = Writable(installerPath);
  return realCreateProcess(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                           folder, startup, info);
}

class InstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    installerPath = folder_ / L"MicrosoftEdgeWebview2Setup.exe";
    // A stand-in installer: the child helper, which ends with status 2 for the arguments it is given.
    ASSERT_TRUE(CopyFileW(test::ChildHelper().c_str(), installerPath.c_str(), FALSE));
    realCreateProcess = reinterpret_cast<decltype(realCreateProcess)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateProcessW")));
    installerStarts = 0;
    writableAtStart = true;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("orv-installer-" + std::to_string(GetCurrentProcessId()));
};

TEST_F(InstallerStart, NothingCanChangeTheInstallerFromItsCheckUntilItRuns) {
  test::ImportHook hook("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CreateProcessTryingToWrite));
  ASSERT_TRUE(hook.installed());
  const auto decoy = folder_ / L"decoy.exe";
  ASSERT_TRUE(CopyFileW(installerPath.c_str(), decoy.c_str(), FALSE));
  bool writableAtCheck = true, replaceableAtCheck = true, deletableAtCheck = true;
  auto result = RunCheckedInstaller(installerPath, [&](const std::filesystem::path& path, void* file) {
    EXPECT_EQ(path, installerPath);
    EXPECT_NE(file, nullptr);
    writableAtCheck = Writable(path);
    replaceableAtCheck = MoveFileExW(decoy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    deletableAtCheck = DeleteFileW(path.c_str());
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 2u);  // it ran
  EXPECT_FALSE(writableAtCheck);
  EXPECT_FALSE(replaceableAtCheck);
  EXPECT_FALSE(deletableAtCheck);
  EXPECT_EQ(installerStarts, 1);
  EXPECT_FALSE(writableAtStart);
  EXPECT_TRUE(Writable(installerPath)) << "the file is let go once the installer has ended";
}

TEST_F(InstallerStart, ARefusedInstallerIsNotStarted) {
  test::ImportHook hook("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CreateProcessTryingToWrite));
  ASSERT_TRUE(hook.installed());
  auto result = RunCheckedInstaller(installerPath, [](const std::filesystem::path&, void*) {
    return std::expected<void, std::string>(std::unexpect, "the downloaded installer's signature is not valid");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the downloaded installer's signature is not valid");
  EXPECT_EQ(installerStarts, 0);
}

// ---- the window on a stand-in runtime ---------------------------------------------------------------

constexpr const wchar_t* kClientsKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void SetValue(HKEY hive, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
}

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t value[MAX_PATH * 4] = {};
  GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
  return value;
}

class StandInWindow : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder_); }
  void TearDown() override {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      for (const wchar_t* key : {kClientsKey, kClientStateKey}) RegDeleteKeyExW(hive, key, KEY_WOW64_32KEY, 0);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN", nullptr);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_LOADED", nullptr);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_POSTED", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Records a copy of the stand-in, in a folder of its own, as the runtime installed in `hive`.
  std::filesystem::path Install(HKEY hive, const std::wstring& name, const std::wstring& version = L"120.0.0.0") {
    const auto root = folder_ / name;
    std::filesystem::create_directories(root / L"x64");
    const auto dll = root / L"x64" / L"EmbeddedBrowserWebView.dll";
    const auto standIn = test::ChildHelper().parent_path() / L"webview2_stand_in.dll";
    EXPECT_TRUE(CopyFileW(standIn.c_str(), dll.c_str(), FALSE));
    SetValue(hive, kClientsKey, L"pv", version);
    SetValue(hive, kClientStateKey, L"EBWebView", root.wstring());
    return dll;
  }

  // Runs the window host until it closes; the stand-in acts out `steps` after the first navigation.
  std::expected<void, std::string> RunWindow(const bridge::Registry& registry, const WindowHooks& hooks,
                                             const std::wstring& steps) {
    static const EmbeddedAsset kIndex[] = {{"index.html", "<html><head></head><body>x</body></html>"}};
    TableTree tree(kIndex);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN", steps.c_str());
    WindowSettings settings;
    settings.title = "test";
    settings.dataDir = folder_ / L"data";
    return RunWebView2Window(tree, settings, registry, hooks,
                             [](const std::string& text, const std::string& caption, DialogKind) {
                               std::fprintf(stderr, "box %s: %s\n", caption.c_str(), text.c_str());
                               std::fflush(stderr);
                               return DialogAnswer::kCancel;
                             });
  }

  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("orv-stand-in-" + std::to_string(GetCurrentProcessId()));
};

TEST_F(StandInWindow, TheMachinesRuntimeIsCheckedAndLoadedBeforeTheUsers) {
  // The program runs elevated; a runtime the user's hive names must not win over the machine's.
  struct Case {
    const char* name;
    bool machine, user;
    const wchar_t* machineVersion;
    const wchar_t* expected;  // the copy that is loaded
  } cases[] = {
      {"both installed", true, true, L"120.0.0.0", L"machine"},
      {"only the user's", false, true, L"", L"user"},
      {"the machine's marked uninstalled", true, true, L"0.0.0.0", L"user"},
      {"the machine's too old, the user's recent", true, true, L"90.0.0.0", L"machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::filesystem::path machineDll, userDll;
    if (c.machine) machineDll = Install(HKEY_LOCAL_MACHINE, L"machine", c.machineVersion);
    if (c.user) userDll = Install(HKEY_CURRENT_USER, L"user");
    const bool tooOld = std::wstring(c.machineVersion) == L"90.0.0.0";
    EXPECT_EQ(InstalledWebView2Version(), tooOld ? "90.0.0.0" : "120.0.0.0");
    if (tooOld) continue;  // the check asks for an update; the user's runtime is not taken instead
    bridge::Registry registry;
    auto result = RunWindow(registry, {}, L"close");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(std::filesystem::path(EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_LOADED")),
              std::wstring(c.expected) == L"machine" ? machineDll : userDll);
  }
}

TEST_F(StandInWindow, TheShutDownHookRunsBeforeTheHostWaitsForCallsInFlight) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  // A call that ends only when the shut-down hook cancels it, as a download in flight does.
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false, called = false, sawCancel = false;
  int startups = 0, shutdowns = 0;
  bridge::Registry registry;
  registry.Bind("test.Call.Hold", [&] {
    std::unique_lock lock(mutex);
    called = true;
    changed.notify_all();
    sawCancel = changed.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled; });
  });
  WindowHooks hooks;
  hooks.onStartup = [&](const HostContext&) { ++startups; };
  hooks.onShutdown = [&] {
    std::lock_guard lock(mutex);
    ++shutdowns;
    cancelled = true;
    changed.notify_all();
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = RunWindow(registry, hooks, L"call {\"id\":1,\"name\":\"test.Call.Hold\",\"args\":[]}\nclose");
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 1);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(called);
  EXPECT_TRUE(sawCancel) << "the host waited for the call before the hook could cancel it";
}

TEST_F(StandInWindow, EachAnswerIsPostedToThePageAsAJsonWebMessage) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  registry.Bind("test.Call.Add", [](std::int32_t a, std::int32_t b) { return a + b; });
  registry.Bind("test.Call.Text", [] { return std::string("\u7f51\u5173 \"</script>\""); });
  auto result = RunWindow(registry, {},
                          L"call {\"id\":1,\"name\":\"test.Call.Add\",\"args\":[2,3]}\n"
                          L"call {\"id\":2,\"name\":\"test.Call.Add\",\"args\":[2]}\n"
                          L"call {\"id\":3,\"name\":\"test.Call.Text\",\"args\":[]}\n"
                          L"close after 3");
  ASSERT_TRUE(result) << result.error();
  std::set<std::wstring> posted;
  const std::wstring lines = EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_POSTED");
  for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
    end = lines.find(L'\n', start);
    if (end == std::wstring::npos) end = lines.size();
    posted.insert(lines.substr(start, end - start));
  }
  EXPECT_EQ(posted, (std::set<std::wstring>{
                        L"{\"id\":1,\"result\":5}",
                        L"{\"id\":2,\"error\":\"error parsing arguments: received 1 arguments to method "
                        L"'test.Call.Add', expected 2\"}",
                        L"{\"id\":3,\"result\":\"\u7f51\u5173 \\\"</script>\\\"\"}",
                    }));
}

TEST_F(StandInWindow, ACallThatIgnoresTheShutDownDoesNotKeepTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  registry.Bind("test.Call.Stuck", [] { std::this_thread::sleep_for(std::chrono::seconds(40)); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        WindowHooks hooks;
        hooks.onShutdown = [] { std::fprintf(stderr, "shut-down hook\n"); };
        auto result = RunWindow(registry, hooks, L"call {\"id\":1,\"name\":\"test.Call.Stuck\",\"args\":[]}\nclose");
        std::fprintf(stderr, "the host returned: %s\n", result ? "ok" : result.error().c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("shut-down hook"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownCallGrace + std::chrono::seconds(15));
}

TEST_F(StandInWindow, ABrowserCrashEndsTheProcessWithStatusZeroAndNoShutDownHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  EXPECT_EXIT(
      {
        WindowHooks hooks;
        hooks.onShutdown = [] { std::fprintf(stderr, "shut-down hook\n"); };
        (void)RunWindow(registry, hooks, L"crash");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::HasSubstr("box Error: The WebView2 process crashed and the application needs to be restarted."),
          ::testing::Not(::testing::HasSubstr("shut-down hook"))));
}

TEST(CompareBrowserVersions, ComparesNumberByNumber) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"94.0.992.31", "94.0.992.31", 0}, {"94.0.992.30", "94.0.992.31", -1},
      {"100.0.0.0", "94.0.992.31", 1},   {"94.0.1000.0", "94.0.992.31", 1},
      {"94.0", "94.0.0.0", 0},           {"120.0.2210.91 beta", "94.0.992.31", 1},
  };
  for (const auto& c : cases) {
    const int result = CompareBrowserVersions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace orv::webhost
