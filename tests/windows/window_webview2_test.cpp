// The WebView2 window under wine, which cannot run the WebView2 runtime: the runtime check with the
// installed version faked in the registry, the installer's start, and the window itself on a
// stand-in runtime (webview2_stand_in.cpp) that acts out a page, a user and the runtime's failures.
// Message boxes are replaced, so nothing waits for a click.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win_test_support.h"  // winsock2.h before windows.h; ImportHook

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop_window.h"
#include "env.h"
#include "webview2_runtime.h"
#include "shutdown.h"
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
  // Simply fails when the test installed nothing.
  void TearDown() override { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_32KEY, 0); }

  // Runs the whole window host with Cancel pressed on every box.
  std::expected<void, std::string> RunWindow() {
    // The content does not matter here: the runs of this fixture end before a page is loaded.
    static const EmbeddedAsset kIndex[] = {{"index.html", "<html><head></head><body>x</body></html>"}};
    TableTree tree(kIndex);
    bridge::Registry registry;
    WindowSettings settings;
    settings.title = "test";
    settings.dataDir = std::filesystem::temp_directory_path() / "orv-webview2-test";
    WindowHooks hooks;
    // Both hooks raise the same counter, so a zero shows that neither ran.
    hooks.onStartup = [this](const HostContext&) { ++hookCalls; };
    hooks.onShutdown = [this] { ++hookCalls; };
    // The last argument stands in for the message box. Cancel keeps the host from going on to
    // download an installer.
    return RunWebView2Window(tree, settings, registry, hooks,
                             [this](const std::string& text, const std::string& caption, DialogKind kind) {
                               boxes.push_back({text, caption, kind});
                               return DialogAnswer::kCancel;
                             });
  }
  // Grows over all runs of one test; a test that runs the window more than once has to clear it in
  // between.
  std::vector<ShownBox> boxes;
  int hookCalls = 0;
};

TEST_F(RuntimeVersion, MissingRuntimeAsksAndCancelEndsStartUp) {
  // The order matters: the empty entry skips Install and so needs the key to be absent, while the
  // second one creates it.
  for (const wchar_t* pv : {L"", L"0.0.0.0"}) {  // no value, or the "uninstalled" marker
    boxes.clear();
    if (*pv) Install(pv);
    auto result = RunWindow();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "WebView2 runtime not installed");
    // Fatal, because the lines below index the first box.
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
  // The same error as for a missing runtime; only the text of the box tells the two apart.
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
  // Wine has no runtime files behind the version, so loading it fails: no question and no hook, and
  // the user is shown why nothing opens.
  ASSERT_FALSE(result);
  // The single box must be the load error. A question about the version would have come as an
  // extra box or in its place.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, result.error());
  EXPECT_EQ(boxes[0].kind, DialogKind::kError);
  EXPECT_EQ(hookCalls, 0);
}

// ---- the installer's start -------------------------------------------------------------------------

// CreateProcessW of this executable, replaced: before the real call it tries what an attacker would,
// writing over the installer that is about to start.
std::filesystem::path installerPath;
// These stand outside the fixture because the replacement below is a plain function that can
// capture nothing. SetUp resets them for each test.
std::atomic<int> installerStarts{0};
std::atomic<bool> writableAtStart{false};
decltype(&CreateProcessW) realCreateProcess = nullptr;

// Tries to open the file for writing while sharing everything itself, so another open handle that
// does not share writing makes it fail. OPEN_EXISTING neither creates nor empties the file, so the
// probe leaves its content alone. A missing file also counts as not writable.
bool Writable(const std::filesystem::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

// Its address goes into the import table in place of CreateProcessW, so the parameters and the
// calling convention must match exactly.
BOOL WINAPI CreateProcessTryingToWrite(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                       LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                       LPPROCESS_INFORMATION info) {
  ++installerStarts;
  // Has to come before the real call: Windows itself refuses writes to a program that is running,
  // so a later probe would say nothing about the host's own hold on the file.
  writableAtStart = Writable(installerPath);
  // Goes through the saved pointer. Under the hook, a call by name would come back to this
  // function without end.
  return realCreateProcess(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                           folder, startup, info);
}

// Gives each test a fresh installer file in a folder of its own and resets the counters of the
// CreateProcessW replacement. The hook itself is set in the tests, so that it lasts no longer than
// their scope.
class InstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    installerPath = folder_ / L"MicrosoftEdgeWebview2Setup.exe";
    // A stand-in installer: the child helper, which ends with status 2 for the arguments it is given.
    ASSERT_TRUE(CopyFileW(test::ChildHelper().c_str(), installerPath.c_str(), FALSE));
    // Looked up in kernel32's exports rather than taken from this program's import table, which is
    // the place the hook overwrites.
    realCreateProcess = reinterpret_cast<decltype(realCreateProcess)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateProcessW")));
    installerStarts = 0;
    // Starts at the failing value, so a test that expects false can pass only if the replacement
    // really ran.
    writableAtStart = true;
  }
  // The error_code form keeps a file that cannot be removed from throwing here.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // The process id keeps test processes that run at the same time apart.
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("orv-installer-" + std::to_string(GetCurrentProcessId()));
};

TEST_F(InstallerStart, NothingCanChangeTheInstallerFromItsCheckUntilItRuns) {
  test::ImportHook hook("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CreateProcessTryingToWrite));
  // Without this executable importing the function there would be no slot to replace, and the
  // start would go unobserved.
  ASSERT_TRUE(hook.installed());
  // A separate copy for the replacement attempt, since a move that succeeded would use up its
  // source.
  const auto decoy = folder_ / L"decoy.exe";
  ASSERT_TRUE(CopyFileW(installerPath.c_str(), decoy.c_str(), FALSE));
  // All start as true, so a check that is never called fails the test.
  bool writableAtCheck = true, replaceableAtCheck = true, deletableAtCheck = true;
  // Called by RunCheckedInstaller with the path and an open handle. Inside it the test tries to
  // write, to replace and to delete the file. Deleting comes last, because after a successful
  // delete the other attempts would have nothing left to act on. The empty result tells the host
  // that the check passed.
  auto result = RunCheckedInstaller(installerPath, [&](const std::filesystem::path& path, void* file) {
    EXPECT_EQ(path, installerPath);
    EXPECT_NE(file, nullptr);
    writableAtCheck = Writable(path);
    replaceableAtCheck = MoveFileExW(decoy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    deletableAtCheck = DeleteFileW(path.c_str());
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(result) << result.error();
  // 2 is the child helper's own exit status, so the result shows that the program ran to its end
  // and that its status was passed on.
  EXPECT_EQ(*result, 2u);  // it ran
  EXPECT_FALSE(writableAtCheck);
  EXPECT_FALSE(replaceableAtCheck);
  EXPECT_FALSE(deletableAtCheck);
  EXPECT_EQ(installerStarts, 1);
  EXPECT_FALSE(writableAtStart);
  // Probed after the return: the hold on the file must not outlast the run.
  EXPECT_TRUE(Writable(installerPath)) << "the file is let go once the installer has ended";
}

// The check refuses here. Its error has to reach the caller word for word, and the replacement
// must not have counted a start.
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
// The runtime is described in two places: the version under the key above, the folder of its files
// under this one. StandInWindow::Install writes both.
constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Creates the key, with any parents that are missing, in the 32-bit view. It returns nothing so
// that ASSERT can be used; a failure is recorded but does not stop the caller.
void SetValue(HKEY hive, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
}

// The first call gives the size with the terminator, the second the length without it: for "abc"
// 4, then 3, and the text is cut to 3. A variable that is not set gives 0 both times and so an
// empty string. If the value grew between the calls, the second returns a size that does not fit
// and the result is empty too, which a polling caller just reads again.
std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value(GetEnvironmentVariableW(name, nullptr, 0), L'\0');
  const DWORD size = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(size < value.size() ? size : 0);
  return value;
}

class StandInWindow : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder_); }
  // Also called between the cases of a loop, where it matters most: a leftover key would change
  // which runtime is chosen, and leftover records would be taken for those of the next run.
  void TearDown() override {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      for (const wchar_t* key : {kClientsKey, kClientStateKey}) RegDeleteKeyExW(hive, key, KEY_WOW64_32KEY, 0);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN", nullptr);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_LOADED", nullptr);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_POSTED", nullptr);
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_EVENTS", nullptr);
    // A copy that is still loaded cannot be deleted, so failing here is normal.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Records a copy of the stand-in, in a folder of its own, as the runtime installed in `hive`. Each
  // copy is new: the host never unloads one it has loaded.
  std::filesystem::path Install(HKEY hive, const std::wstring& name, const std::wstring& version = L"120.0.0.0") {
    // Counts over all tests of the process, because the folder is the same for all of them. With a
    // repeated name the copy would meet a file that is still loaded.
    static int copies = 0;
    const auto root = folder_ / (name + std::to_wstring(++copies));
    std::filesystem::create_directories(root / L"x64");
    const auto dll = root / L"x64" / L"EmbeddedBrowserWebView.dll";
    const auto standIn = test::ChildHelper().parent_path() / L"webview2_stand_in.dll";
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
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
    auto result = RunWebView2Window(
        tree, settings, registry, hooks, [](const std::string& text, const std::string& caption, DialogKind) {
          // Whether the box opened inside a WebView2 event handler.
          const bool handling = !EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_HANDLING").empty();
          // Printed to stderr, the one output of a child process that a death test can match. The
          // suffix goes before the line break on purpose: tests that expect "restarted.\n" then
          // also fail when the box opened inside a handler.
          std::fprintf(stderr, "box %s: %s%s\n", caption.c_str(), text.c_str(), handling ? " (inside a handler)" : "");
          std::fflush(stderr);
          return DialogAnswer::kCancel;
        });
    // The late callbacks the stand-in acts out after the controller's Close come from this thread's
    // next message loop: this one, until they have all run (10 s at most).
    if (result && !EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_LOADED").empty()) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Events().contains(L"late done\n") && std::chrono::steady_clock::now() < giveUp) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        // Sleeps until a message arrives or 10 ms have passed, then looks at the record again. The
        // queue is emptied first because this call does not wake for messages that were already
        // there and seen.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      }
    }
    return result;
  }

  static std::wstring Events() { return EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_EVENTS"); }
  // Splits the record at line breaks: "a\nb\n" gives a and b, and a last line without a break
  // counts too. Being a set, it ignores the order in which answers came and merges equal lines, so
  // tests of order or number must read the variable itself.
  static std::set<std::wstring> Posted() {
    std::set<std::wstring> posted;
    const std::wstring lines = EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_POSTED");
    for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
      end = lines.find(L'\n', start);
      if (end == std::wstring::npos) end = lines.size();
      posted.insert(lines.substr(start, end - start));
    }
    return posted;
  }

  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("orv-stand-in-" + std::to_string(GetCurrentProcessId()));
};

// The process token as elevated or not, whatever wine gives this process.
bool reportElevated = false;
// Put in the import table in place of GetTokenInformation, so the signature must match. For
// TokenElevation it fills in the test's choice, which lets one process play both an elevated and
// an ordinary program.
BOOL WINAPI GetTokenInformationReporting(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID out, DWORD size,
                                         PDWORD needed) {
  if (kind != TokenElevation) return GetTokenInformation(token, kind, out, size, needed);
  // Too small a buffer is refused before anything is written to it.
  if (size < sizeof(TOKEN_ELEVATION)) return FALSE;
  static_cast<TOKEN_ELEVATION*>(out)->TokenIsElevated = reportElevated;
  if (needed) *needed = sizeof(TOKEN_ELEVATION);
  return TRUE;
}

// Each case installs runtimes in one or both hives, checks the version the host finds, and then,
// where a run is expected, which copy was loaded.
TEST_F(StandInWindow, TheMachinesRuntimeWinsAndAnElevatedProgramTakesNoOther) {
  // A runtime the user's hive names must not win over the machine's, and an elevated program (as
  // installed, it always is) never loads one: its folder is writable by the user's other programs.
  test::ImportHook hook("advapi32.dll", "GetTokenInformation", reinterpret_cast<void*>(&GetTokenInformationReporting));
  ASSERT_TRUE(hook.installed());
  struct Case {
    const char* name;
    bool elevated, machine, user;
    const wchar_t* machineVersion;
    const char* version;      // what the check sees
    // Also null: the version found is too old, so the case ends after the version check and runs
    // no window.
    const wchar_t* expected;  // the copy that is loaded; empty: the runtime counts as missing
  } cases[] = {
      {"both installed", false, true, true, L"120.0.0.0", "120.0.0.0", L"machine"},
      {"only the user's", false, false, true, L"", "120.0.0.0", L"user"},
      {"the machine's marked uninstalled", false, true, true, L"0.0.0.0", "120.0.0.0", L"user"},
      {"the machine's too old, the user's recent", false, true, true, L"90.0.0.0", "90.0.0.0", nullptr},
      {"elevated, both installed", true, true, true, L"120.0.0.0", "120.0.0.0", L"machine"},
      {"elevated, only the user's", true, false, true, L"", "", L""},
      {"elevated, the machine's marked uninstalled", true, true, true, L"0.0.0.0", "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls these only around the whole test. Without them the machine's runtime of
    // the first case would still win in the second, "only the user's".
    TearDown();
    SetUp();
    reportElevated = c.elevated;
    std::filesystem::path machineDll, userDll;
    if (c.machine) machineDll = Install(HKEY_LOCAL_MACHINE, L"machine", c.machineVersion);
    if (c.user) userDll = Install(HKEY_CURRENT_USER, L"user");
    EXPECT_EQ(InstalledWebView2Version(), c.version);
    if (!c.expected) continue;  // the check asks for an update; the user's runtime is not taken instead
    bridge::Registry registry;
    auto result = RunWindow(registry, {}, L"close");
    if (!*c.expected) {  // offered for installing (here: Cancel), never loaded
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "WebView2 runtime not installed");
      EXPECT_TRUE(EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_LOADED").empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    // Compared as strings, since comparing the two pointers would only compare addresses.
    EXPECT_EQ(std::filesystem::path(EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_LOADED")),
              std::wstring(c.expected) == L"machine" ? machineDll : userDll);
  }
}

TEST_F(StandInWindow, ClosingClosesTheControllerFirstKeepsTheRuntimeAndIgnoresLateCallbacks) {
  const auto dll = Install(HKEY_LOCAL_MACHINE, L"machine");
  std::atomic<int> lateCalls{0};
  bridge::Registry registry;
  // Bound so that a late call from the page, if it were still carried out, would be counted.
  registry.Bind("test.Call.Late", [&] { ++lateCalls; });
  auto result = RunWindow(registry, {}, L"close");
  ASSERT_TRUE(result) << result.error();
  const std::wstring events = Events();
  EXPECT_THAT(events, ::testing::HasSubstr(L"close with parent\n")) << "the window went before the controller";
  // Shows that the late callbacks really ran. Without it the checks below that nothing happened
  // would prove nothing.
  EXPECT_THAT(events, ::testing::HasSubstr(L"late done\n"));
  EXPECT_THAT(events, ::testing::Not(::testing::HasSubstr(L"reload"))) << "a late crash report was acted on";
  EXPECT_EQ(lateCalls, 0);
  EXPECT_TRUE(Posted().empty());
  // Looked up by its full path, which differs for each copy, so a module left by an earlier test
  // cannot be mistaken for this one.
  EXPECT_NE(GetModuleHandleW(dll.c_str()), nullptr) << "the runtime's module was unloaded";
}

// The page's call blocks until the shut-down hook releases it. If the host waited for calls first,
// the hook could not run and the call would have to sit out its own limit.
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
    // Gives the lock up while waiting, so the hook can take it. The condition is tested before the
    // first wait, so an earlier cancel is not missed, and the result is false only if 30 s pass
    // without one.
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
  // The close follows at once, without waiting for an answer, so that the call is still open when
  // the window shuts down.
  auto result = RunWindow(registry, hooks, L"call {\"id\":1,\"name\":\"test.Call.Hold\",\"args\":[]}\nclose");
  ASSERT_TRUE(result) << result.error();
  // Well under the call's 30 s, so a host that merely waited for the call to give up is caught
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 1);
  // The flags are shared with the call, so they are read under its lock as well.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(called);
  EXPECT_TRUE(sawCancel) << "the host waited for the call before the hook could cancel it";
}

// Three calls cover a result, an error and a text that needs care in JSON: 2 + 3 gives 5, one
// argument instead of two gives the error, and the quotes come back escaped while the Chinese
// characters stay as they are.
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
  // Compared as a set, because the answers need not come in the order of the calls.
  EXPECT_EQ(Posted(), (std::set<std::wstring>{
                          L"{\"id\":1,\"result\":5}",
                          L"{\"id\":2,\"error\":\"error parsing arguments: received 1 arguments to method "
                          L"'test.Call.Add', expected 2\"}",
                          L"{\"id\":3,\"result\":\"\u7f51\u5173 \\\"</script>\\\"\"}",
                      }));
}

// The call sleeps for 40 s and cannot be cancelled, so the host has to run its hook and then end
// the process with status 0 by itself.
TEST_F(StandInWindow, ACallThatIgnoresTheShutDownDoesNotKeepTheProcessAlive) {
  // In this style the child is a new start of the test program that runs this test from its
  // beginning, SetUp and Install included, up to the statement below. That suits a test whose
  // process may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  registry.Bind("test.Call.Stuck", [] { std::this_thread::sleep_for(std::chrono::seconds(40)); });
  const auto start = std::chrono::steady_clock::now();
  // If the host returned, the statement would end with status 3, so status 0 can come only from
  // the host ending the process. The printed result then explains a failure.
  EXPECT_EXIT(
      {
        WindowHooks hooks;
        hooks.onShutdown = [] { std::fprintf(stderr, "shut-down hook\n"); };
        auto result = RunWindow(registry, hooks, L"call {\"id\":1,\"name\":\"test.Call.Stuck\",\"args\":[]}\nclose");
        std::fprintf(stderr, "the host returned: %s\n", result ? "ok" : result.error().c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("shut-down hook"));
  // The extra 15 s leave room for starting the child and its window; the time is measured from the
  // parent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, bridge::kCloseLimit + std::chrono::seconds(15));
}

// After a browser crash the user must see the error box, and the process must end inside the host:
// returning would give status 3. The hook's line on stderr would show that an ordinary shutdown
// had been run.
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
          ::testing::HasSubstr("box Error: The WebView2 process crashed and the application needs to be restarted.\n"),
          ::testing::Not(::testing::HasSubstr("shut-down hook"))));
}

// A page failure is answered with one reload, even if it is reported again before the reload has
// happened. Failures of other processes call for none.
TEST_F(StandInWindow, ADeadOrHungPageIsReloadedOnce) {
  struct Case {
    const char* name;
    const wchar_t* steps;
  } cases[] = {
      {"the renderer ended", L"fail 1\nclose"},
      {"the page hangs, reported again before the reload", L"fail 2\nfail 2\nclose"},
      {"other processes recover by themselves", L"fail 4\nfail 6\nclose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the events of the case before, whose reload would otherwise be counted again.
    TearDown();
    SetUp();
    Install(HKEY_LOCAL_MACHINE, L"machine");
    bridge::Registry registry;
    auto result = RunWindow(registry, {}, c.steps);
    ASSERT_TRUE(result) << result.error();
    const std::wstring events = Events();
    // Only says whether there was a reload at all; a repeated one is caught by the last check.
    const auto reloads = std::wstring_view(events).find(L"reload") == std::wstring_view::npos ? 0 : 1;
    // The case without a reload is recognised by its first step, so changing that step also
    // changes what is expected here.
    EXPECT_EQ(reloads, std::wstring(c.steps).starts_with(L"fail 4") ? 0 : 1)
        << std::string(events.begin(), events.end());
    // The first and the last match are the same when there is one reload, and both are npos when
    // there is none.
    EXPECT_EQ(events.find(L"reload"), events.rfind(L"reload")) << "reloaded more than once";
  }
}

// The script has no "close": the second failure itself must end the process. The outcome is the
// same as for a browser crash, with the box, status 0 and no hook.
TEST_F(StandInWindow, APageThatFailsAgainEndsTheProgramWithTheCrashText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  EXPECT_EXIT(
      {
        WindowHooks hooks;
        hooks.onShutdown = [] { std::fprintf(stderr, "shut-down hook\n"); };
        (void)RunWindow(registry, hooks, L"fail 1\nfail 1");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::HasSubstr("box Error: The WebView2 process crashed and the application needs to be restarted.\n"),
          ::testing::Not(::testing::HasSubstr("shut-down hook"))));
}

TEST_F(StandInWindow, TheWebViewFollowsTheWindowMinimisedRestoredAndMoved) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  auto result = RunWindow(registry, {}, L"minimise\nrestore\nmove\nclose");
  ASSERT_TRUE(result) << result.error();
  const std::wstring events = Events();
  // The searches below start from here. The view is also shown when the window first opens, and
  // that earlier "visible 1" must not pass for the restore.
  const auto hidden = events.find(L"visible 0\n");
  ASSERT_NE(hidden, std::wstring::npos) << "still visible while minimised";
  EXPECT_NE(events.find(L"visible 1\n", hidden), std::wstring::npos) << "not shown again on restore";
  EXPECT_NE(events.find(L"position changed\n", hidden), std::wstring::npos) << "a move was not reported";
}

// The stand-in's record of how the window stood at each "state" step ("window ...") and of the web
// view shown and hidden with it ("visible ..."), in order.
std::vector<std::wstring> WindowStates(const std::wstring& events) {
  // Unlike Posted, this keeps the order and repeated lines, since the tests compare the whole
  // sequence of changes.
  std::vector<std::wstring> states;
  for (std::size_t start = 0, end; start < events.size(); start = end + 1) {
    end = events.find(L'\n', start);
    if (end == std::wstring::npos) end = events.size();
    const std::wstring line = events.substr(start, end - start);
    if (line.starts_with(L"window ") || line.starts_with(L"visible ")) states.push_back(line);
  }
  return states;
}

// The switch "最小化到系统托盘" set as App.SetMinimiseToTray sets it: on the tray that the start-up hook
// is given, by the page's call test.Tray.MinimiseToTray(on). Its answer is posted by the window's
// thread after the switch has been set there.
class TraySwitch {
 public:
  // Both functions set up here keep a pointer to this object, so it has to outlive the window's
  // run.
  explicit TraySwitch(bridge::Registry& registry) {
    hooks.onStartup = [this](const HostContext& context) {
      std::lock_guard lock(mutex_);
      tray_ = context.tray;
      given_.notify_all();
    };
    // The page's call may come before the start-up hook has handed over the tray, so it waits up
    // to 10 s for it. Running out of time gives the answer false, which the tests see among the
    // posted lines.
    registry.Bind("test.Tray.MinimiseToTray", [this](bool on) {
      std::unique_lock lock(mutex_);
      if (!given_.wait_for(lock, std::chrono::seconds(10), [this] { return tray_ != nullptr; })) return false;
      tray_->SetMinimiseToTray(on);
      return true;
    });
  }
  // A copy's hooks would still point to the object it was copied from.
  TraySwitch(const TraySwitch&) = delete;
  TraySwitch& operator=(const TraySwitch&) = delete;

  // To be passed to RunWindow together with the registry given to the constructor; with only one
  // of the two, the call would find no tray or would not exist.
  WindowHooks hooks;

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::shared_ptr<bridge::DesktopTray> tray_;
};

// With the switch on, the window is put away twice and brought back once by the menu and once by
// the icon, which also shows that hiding works again after a return. With it off, the same title
// bar button must leave an ordinary minimised window.
TEST_F(StandInWindow, MinimisingHidesTheWindowIntoTheTrayOnlyWithTheSwitchOn) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  TraySwitch trays(registry);
  // Each "after" waits for the switch's answer.
  auto result = RunWindow(registry, trays.hooks,
                          L"call {\"id\":1,\"name\":\"test.Tray.MinimiseToTray\",\"args\":[true]}\n"
                          L"after 1\n"
                          L"state\n"
                          L"minimise from the title bar\n"
                          L"state\n"
                          L"tray show\n"
                          L"state\n"
                          L"minimise from the title bar\n"
                          L"state\n"
                          L"tray click\n"
                          L"state\n"
                          L"call {\"id\":2,\"name\":\"test.Tray.MinimiseToTray\",\"args\":[false]}\n"
                          L"after 2\n"
                          L"minimise from the title bar\n"
                          L"state\n"
                          L"tray show\n"
                          L"state\n"
                          L"close");
  ASSERT_TRUE(result) << result.error();
  // Two true answers show that both calls reached the tray, so the states below belong to the
  // setting they are meant for.
  EXPECT_EQ(Posted(), (std::set<std::wstring>{L"{\"id\":1,\"result\":true}", L"{\"id\":2,\"result\":true}"}));
  // There are seven "state" steps, each preceded by one change of visibility, so fourteen entries
  // are expected. An extra hide or show breaks the comparison.
  const std::wstring front = L"window shown, restored, in front, in the taskbar";
  const std::wstring intoTray = L"window hidden, minimised, behind, not in the taskbar";
  // The page stops drawing while the window is away, and draws again when it is back.
  EXPECT_EQ(WindowStates(Events()), (std::vector<std::wstring>{
                                        L"visible 1",
                                        front,
                                        L"visible 0",
                                        intoTray,
                                        L"visible 1",  // the menu's 显示主窗口
                                        front,
                                        L"visible 0",
                                        intoTray,
                                        L"visible 1",  // a click on the icon
                                        front,
                                        // The switch off: minimised as any window is, its button stays.
                                        L"visible 0",
                                        L"window shown, minimised, behind, in the taskbar",
                                        L"visible 1",
                                        front,
                                    }));
}

// Of the four power steps only the two "power 18" may reach the page, so two events are expected.
// The "power 7" between them must not add a third.
TEST_F(StandInWindow, AResumeFromSleepReachesThePageAsAnEvent) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  // Going to sleep tells the page nothing; waking up automatically does, once per wake-up.
  auto result = RunWindow(registry, {}, L"power 4\npower 18\npower 7\npower 18\nclose after 2");
  ASSERT_TRUE(result) << result.error();
  // Read directly rather than through Posted: the two events are the same text and would merge
  // into one in a set.
  const std::wstring lines = EnvironmentValue(L"ORV_WEBVIEW2_STAND_IN_POSTED");
  EXPECT_EQ(lines, L"{\"event\":\"power.resumed\",\"data\":{}}\n{\"event\":\"power.resumed\",\"data\":{}}\n");
}

// The refused addresses include near misses of the program's own: a longer host name that begins
// the same way, another port, and https in place of http. A check that only compared the beginning
// of the address would let some of them through.
TEST_F(StandInWindow, TheMainFrameStaysOnTheProgramsOriginAndOpensNoWindow) {
  struct Case {
    std::wstring uri;
    bool allowed;
  } cases[] = {
      {L"http://orvantis-vnet.localhost/#/devices", true},
      {L"http://orvantis-vnet.localhost?x=1", true},
      {L"https://example.invalid/", false},
      {L"http://orvantis-vnet.localhost.example.invalid/", false},
      {L"http://orvantis-vnet.localhost:8080/", false},
      {L"https://orvantis-vnet.localhost/", false},
      {L"file:///C:/windows/win.ini", false},
      {L"javascript:alert(1)", false},
  };
  std::wstring steps;
  for (const auto& c : cases) steps += L"navigate " + c.uri + L"\n";
  // Even a new window for the program's own address has to be taken over by the host, so both
  // kinds are tried.
  steps += L"new window https://example.invalid/popup\nnew window http://orvantis-vnet.localhost/\nclose";
  Install(HKEY_LOCAL_MACHINE, L"machine");
  bridge::Registry registry;
  auto result = RunWindow(registry, {}, steps);
  ASSERT_TRUE(result) << result.error();
  const std::wstring events = Events();
  // Every address is checked in both directions: a cancel must be recorded for the refused ones
  // and must be absent for the allowed ones.
  for (const auto& c : cases)
    EXPECT_EQ(events.contains(L"navigation " + c.uri + L" cancelled\n"), !c.allowed)
        << std::string(c.uri.begin(), c.uri.end());
  EXPECT_THAT(events, ::testing::HasSubstr(L"new window https://example.invalid/popup handled\n"));
  EXPECT_THAT(events, ::testing::HasSubstr(L"new window http://orvantis-vnet.localhost/ handled\n"));
}

TEST_F(StandInWindow, AnAnswerGoesOnlyToTheProgramsOwnDocument) {
  Install(HKEY_LOCAL_MACHINE, L"machine");
  // The call is answered once the frame shows another document (one that came without a navigation the
  // host could cancel).
  bridge::Registry registry;
  registry.Bind("test.Call.Hold", [] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Events().contains(L"document shown\n") && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
  });
  auto result = RunWindow(registry, {},
                          L"call {\"id\":1,\"name\":\"test.Call.Hold\",\"args\":[]}\n"
                          L"document https://example.invalid/\n"
                          L"close after 1");  // after 10 s without an answer
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(Posted().empty()) << "the answer went to another site's document";
}

// Run alone by the test below, as a second start of the program: its status says whether it got the
// claim (1) or found the first start (0).
TEST(SecondStart, DISABLED_ClaimsTheProgram) { std::_Exit(ClaimDesktopInstance() ? 1 : 0); }

// This process holds the claim while the page's call starts the test program again. The second
// process must find the claim taken and end with 0, and the first window must be back in front by
// the time its answer has arrived.
TEST_F(StandInWindow, ASecondStartBringsTheFirstWindowBackAndEnds) {
  // Needed first: without the claim here, the second process would get it and end with 1.
  ASSERT_TRUE(ClaimDesktopInstance()) << "another test process holds the claim";
  const std::wstring secondStart = L"call {\"id\":9,\"name\":\"test.Call.SecondStart\",\"args\":[]}\n";
  struct Case {
    const char* name;
    std::wstring steps;  // the first window put away, then the second start
    // How many answers must have been posted before the final state is taken: the second start's
    // own, and in the tray case also the one from setting the switch.
    std::size_t answers;
  } cases[] = {
      {"minimised", L"minimise\n" + secondStart, 1},
      {"hidden into the tray",
       L"call {\"id\":1,\"name\":\"test.Tray.MinimiseToTray\",\"args\":[true]}\nafter 1\n"
       L"minimise from the title bar\nstate\n" +
           secondStart,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install(HKEY_LOCAL_MACHINE, L"machine");
    bridge::Registry registry;
    TraySwitch trays(registry);
    // Returns the status of the second process: 0 if it found the first, 1 if it got the claim. -1
    // means that it could not be started, and 2 that it did not finish within 30 s and was ended.
    registry.Bind("test.Call.SecondStart", []() -> std::int32_t {
      const auto self = platform::ExecutablePath();
      // Kept in a string of its own because CreateProcessW may write to the command line. The
      // quotes keep a path with spaces in one piece.
      std::wstring commandLine =
          L"\"" + self.wstring() +
          L"\" --gtest_filter=SecondStart.DISABLED_ClaimsTheProgram --gtest_also_run_disabled_tests";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return -1;
      CloseHandle(info.hThread);
      // Stays 2 unless the process ends in time and its real status is read.
      DWORD status = 2;
      if (WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &status);
      else
        TerminateProcess(info.hProcess, 2);
      CloseHandle(info.hProcess);
      return static_cast<std::int32_t>(status);
    });
    auto result =
        RunWindow(registry, trays.hooks, c.steps + L"after " + std::to_wstring(c.answers) + L"\nstate\nclose");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(Posted().contains(L"{\"id\":9,\"result\":0}")) << "the second start got the claim";
    const auto states = WindowStates(Events());
    ASSERT_GE(states.size(), 2u);
    // Shows that the window really was away; otherwise its being in front at the end would mean
    // nothing.
    EXPECT_NE(std::find(states.begin(), states.end(), L"visible 0"), states.end()) << "the window was not put away";
    // Only the last state counts, since the tray case also records one while the window is hidden.
    EXPECT_EQ(states.back(), L"window shown, restored, in front, in the taskbar") << "the first window was not back";
  }
}

// Each axis is centred on its own: (1920 - 1024) / 2 = 448 and (1040 - 768) / 2 = 136. A window
// larger than the area starts at the area's left or top edge instead, so what is cut off lies at
// the right or the bottom, and the title bar can still be reached.
TEST(CentredInWorkArea, TheTitleBarStaysInsideTheWorkArea) {
  struct Case {
    const char* name;
    // Edges, not sizes, and they need not start at 0: on the monitor to the left, -1366 + (1366 -
    // 1024) / 2 = -1195; with the taskbar at the top, a window that is too tall starts at 40.
    RECT area;
    int width, height;
    POINT expected;
  } cases[] = {
      {"fits: centred", {0, 0, 1920, 1040}, 1024, 768, {448, 136}},
      {"1366x768 with a taskbar: too tall", {0, 0, 1366, 728}, 1024, 768, {171, 0}},
      {"1920x1080 at 150 %", {0, 0, 1920, 1040}, 1536, 1152, {192, 0}},
      {"taskbar at the top", {0, 40, 1366, 768}, 1024, 768, {171, 40}},
      {"too wide and too tall", {0, 0, 800, 600}, 1024, 768, {0, 0}},
      {"a monitor left of the main one", {-1366, 0, 0, 728}, 1024, 768, {-1195, 0}},
  };
  for (const auto& c : cases) {
    const POINT at = CentredInWorkArea(c.area, c.width, c.height);
    EXPECT_EQ(at.x, c.expected.x) << c.name;
    EXPECT_EQ(at.y, c.expected.y) << c.name;
  }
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
    // Brings the result down to -1, 0 or 1, because only its sign is tested, not its size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace orv::webhost
