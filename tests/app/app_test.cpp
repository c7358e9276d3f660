// The App object, AppConfig and the start-up sequence, with a recording window host. The same tests
// run on Linux and, cross-built, under wine against the Windows platform layer.
#include "app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "app_config.h"
#include "loopback_server.h"
#include "test_support.h"
#include "nebula.h"
#include "utf8_path.h"

#include "host_methods_json.inc"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::PathToUtf8;
using namespace std::chrono_literals;

// Where the platforms differ: the variables naming the home and the data folder (and the other
// platform's, which must be ignored), a data folder in the platform's own form, and this executable's
// file name, which the web-view data folder is named after.
#ifdef _WIN32
constexpr bool kWindows = true;
constexpr const char* kHomeVar = "USERPROFILE";
constexpr const char* kOtherHomeVar = "HOME";
constexpr const char* kDataVar = "AppData";
constexpr const char* kOtherDataVar = "XDG_DATA_HOME";
constexpr const char* kDataRoot = "C:\\Users\\ming\\AppData\\Roaming";
constexpr const char* kNonAsciiDataRoot = "C:\\Users\\\xe5\xbc\xa0\xe4\xbc\x9f\\AppData\\Roaming";  // 张伟
constexpr const char* kExeName = "app_test.exe";
#else
constexpr bool kWindows = false;
constexpr const char* kHomeVar = "HOME";
constexpr const char* kOtherHomeVar = "USERPROFILE";
constexpr const char* kDataVar = "XDG_DATA_HOME";
constexpr const char* kOtherDataVar = "AppData";
constexpr const char* kDataRoot = "/srv/data";
constexpr const char* kNonAsciiDataRoot = "/home/\xe5\xbc\xa0\xe4\xbc\x9f/.local/share";  // 张伟
constexpr const char* kExeName = "app_test";
#endif

// This machine's own adapters through the platform layer: whatever they are, no loopback address and
// every hardware address in the pages' form.
TEST(GetInterfaces, ListsNoLoopbackAdapter) {
  App app;
  const auto interfaces = app.GetInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  for (const auto& info : *interfaces) {
    EXPECT_FALSE(info.Name.empty());
    EXPECT_FALSE(info.Ip.starts_with("127.")) << info.Name;
    EXPECT_TRUE(info.Mac.empty() || info.Mac.size() % 3 == 2) << info.Mac;
    for (std::size_t i = 0; i < info.Mac.size(); ++i) {
      const char c = info.Mac[i];
      EXPECT_TRUE(i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << info.Mac;
    }
  }
}

// Sets or removes environment variables of this process (UTF-8 values) for one scope and puts the
// old values back. On Windows it is the wide environment, the one the platform layer reads.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Write(it->first, it->second);
  }

  void Set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, Read(name));
    Write(name, value);
  }

 private:
#ifdef _WIN32
  static std::optional<std::string> Read(const std::string& name) {
    const std::wstring wide = PathFromUtf8(name).wstring();
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return PathToUtf8(value);
  }
  static void Write(const std::string& name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(PathFromUtf8(name).c_str(), value ? PathFromUtf8(*value).c_str() : nullptr);
  }
#else
  static std::optional<std::string> Read(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void Write(const std::string& name, const std::optional<std::string>& value) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
#endif

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the temporary folder; the name is UTF-8.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() /
              PathFromUtf8("orv-app-" + name + "-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `body` with `dir` as the current folder.
template <typename Body>
void InFolder(const fs::path& dir, Body body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);  // a folder that is someone's current one cannot be removed on Windows
}

// The text of one "YYYY/MM/DD HH:MM:SS <text>\n" line, or nothing when `log` is not exactly that.
std::optional<std::string> LoggedText(const std::string& log) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (log.size() <= kShape.size() || !log.ends_with('\n') || log.find('\n') != log.size() - 1) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = log[i] >= '0' && log[i] <= '9';
    if (kShape[i] == '0' ? !digit : log[i] != kShape[i]) return std::nullopt;
  }
  return log.substr(kShape.size(), log.size() - kShape.size() - 1);
}

TEST(GetConfigDir, WithoutHomeIsRelativeAndCreatesNothing) {
  TempDir cwd("nohome");
  TempDir otherHome("otherhome");
  struct Case {
    std::string what;
    std::optional<std::string> home;
    std::optional<std::string> otherPlatformsHome;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
      {"only the other platform's variable set", std::nullopt, PathToUtf8(otherHome.path())},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(kHomeVar, c.home);
    env.Set(kOtherHomeVar, c.otherPlatformsHome);
    std::string dir, log;
    InFolder(cwd.path(), [&] {
      testing::internal::CaptureStderr();
      dir = config::AppConfig().GetConfigDir();
      log = testing::internal::GetCapturedStderr();
    });

    EXPECT_EQ(dir, ".orvantis-vnet") << c.what;
    EXPECT_FALSE(fs::exists(cwd.path() / ".orvantis-vnet")) << c.what;
    EXPECT_FALSE(fs::exists(otherHome.path() / ".orvantis-vnet")) << c.what;
    const auto text = LoggedText(log);
    ASSERT_TRUE(text.has_value()) << c.what << ": " << log;
    EXPECT_NE(text->find("home folder"), std::string::npos) << c.what;
  }
}

TEST(GetConfigDir, CreatesTheFolderOnceAndLogsNothing) {
  // A home folder with non-ASCII letters and a blank must name the same folder on disk (on Windows the
  // narrow path conversions would use the ANSI code page instead of UTF-8).
  for (const std::string name : {"home", "\xe5\xbc\xa0\xe4\xbc\x9f home"}) {  // 张伟
    TempDir base(name);
    ScopedEnv env(kHomeVar, PathToUtf8(base.path()));
    testing::internal::CaptureStderr();
    const std::string first = config::AppConfig().GetConfigDir();
    const std::string second = config::AppConfig().GetConfigDir();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_EQ(first, PathToUtf8(base.path() / ".orvantis-vnet")) << name;
    EXPECT_EQ(second, first) << name;
    EXPECT_TRUE(fs::is_directory(base.path() / ".orvantis-vnet")) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()), 1) << name;
  }
}

TEST(GetConfigDir, FailedCreationIsLoggedAndThePathReturned) {
  TempDir base("missing");
  const fs::path home = base.path() / "not-there";  // one level only: the parent is not created
  ScopedEnv env(kHomeVar, PathToUtf8(home));
  testing::internal::CaptureStderr();
  const std::string dir = config::AppConfig().GetConfigDir();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(dir, PathToUtf8(home / ".orvantis-vnet"));
  EXPECT_FALSE(fs::exists(home));
  const auto text = LoggedText(log);
  ASSERT_TRUE(text.has_value()) << log;
  EXPECT_TRUE(text->starts_with("create configDir " + dir + " error: ")) << log;
}

TEST(ProgramWindowSettings, CarryTheBuildVersionSizesAndColour) {
  const auto settings = ProgramWindowSettings();
  EXPECT_EQ(settings.title, std::string("Orvantis Velmora v") + ORV_CONFIGURED_VERSION);
  EXPECT_EQ(std::tie(settings.width, settings.height, settings.minWidth, settings.minHeight),
            std::make_tuple(1024, 768, 1024, 768));
  EXPECT_EQ(std::tie(settings.background.r, settings.background.g, settings.background.b, settings.background.a),
            std::make_tuple(250, 250, 252, 0));
}

TEST(ProgramWindowSettings, DataFolderIsTheDataVariableJoinedWithTheExecutableName) {
  struct Case {
    std::string what;
    bool windowsOnly;
    std::optional<std::string> data;
    std::optional<std::string> otherPlatformsData;
    fs::path expected;
  };
  const Case cases[] = {
      {"set", false, kDataRoot, std::nullopt, PathFromUtf8(kDataRoot) / kExeName},
      {"non-ASCII letters", false, kNonAsciiDataRoot, std::nullopt, PathFromUtf8(kNonAsciiDataRoot) / kExeName},
      {"the other platform's variable is ignored", false, kDataRoot, "/elsewhere", PathFromUtf8(kDataRoot) / kExeName},
      // Linux falls back to ~/.local/share (env_linux_test); AppData has no fallback, so the folder is
      // relative to the current one, never the drive's root.
      {"AppData unset", true, std::nullopt, "/elsewhere", fs::path(kExeName)},
      {"AppData empty", true, "", std::nullopt, fs::path(kExeName)},
  };
  for (const auto& c : cases) {
    if (c.windowsOnly && !kWindows) continue;
    ScopedEnv env;
    env.Set(kDataVar, c.data);
    env.Set(kOtherDataVar, c.otherPlatformsData);
    const fs::path dataDir = ProgramWindowSettings().dataDir;
    EXPECT_EQ(dataDir.native(), c.expected.native()) << c.what << ": " << PathToUtf8(dataDir);
  }
}

TEST(OpenFile, RefusesWhatIsNoNetworkPlaceBeforeTheShellStarts) {
  // The rules themselves are platform::ParseUncTarget's (unc_target_test); these must not reach the shell.
  for (const char* path : {"", "-h", "/tmp/x.sh", "C:\\Windows\\System32\\cmd.exe", "\\\\?\\C:\\Windows\\notepad.exe",
                           "\\\\10.42.0.1\\share\\setup.exe"}) {
    SCOPED_TRACE(path);
    const auto opened = App().OpenFile(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "refusing to open \"" + std::string(path) +
                                  "\": only a network host or share (\\\\host or \\\\host\\share) can be opened");
  }
}

// The file itself is service::WriteDiagnostics's (tests/service); the App adds this PC's adapters and
// its file manager.
TEST(SaveDiagnostics, WritesTheFileWithThisPcsAdaptersAndShowsItsFolder) {
  TempDir dir("diagnostics");
  service::NebulaOptions options;
  options.writeLine = [](std::string_view) {};
  service::Nebula nebula(dir.path() / "orv" / "nebula.yml", options);
  std::vector<fs::path> opened;
  App app(AppOptions{[&](const fs::path& folder) -> std::expected<void, std::string> {
    opened.push_back(folder);
    return {};
  }});
  const auto saved = app.SaveDiagnostics(nebula, "overlay IP: 10.42.0.1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(PathFromUtf8(*saved).parent_path(), dir.path() / "orv");
  EXPECT_EQ(opened, std::vector<fs::path>{dir.path() / "orv"});

  std::ifstream in(PathFromUtf8(*saved), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("overlay IP: 10.42.0.1"), std::string::npos) << text;
  // One "name: a.b.c.d (mac)" line per adapter GetInterfaces lists, or "(none)"; never an error.
  const std::string heading = "== network adapters ==\n";
  const auto section = text.find(heading);
  ASSERT_NE(section, std::string::npos) << text;
  const auto first = section + heading.size();
  const std::string lines = text.substr(first, text.find("\n==", first) - first);
  EXPECT_EQ(lines.find("(cannot list them"), std::string::npos) << lines;
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);) {
    if (line != "(none)") {
      EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
  }
}

TEST(BindMethods, BindsEveryPageMethodButStart) {
  TempDir dir("bind");
  App app;
  service::Nebula nebula(dir.path() / "nebula.yml");
  bridge::Registry registry;
  BindMethods(registry, app, nebula);

  // The pages' view of the host (frontend/src/host-methods.json, which bridge.ts and the page tests are
  // checked against, compiled into this test) names exactly these methods, with these argument counts.
  const auto list = nlohmann::json::parse(kHostMethodsJson);
  std::map<std::string, std::size_t> pages, bound;
  for (const auto& [name, count] : list.items()) pages[name] = count.get<std::size_t>();
  for (const auto& [name, method] : registry.methods()) bound[name] = method.parameterCount;
  EXPECT_EQ(bound, pages) << "a bound method and frontend/src/host-methods.json differ: change both together";

  auto status = bridge::PrepareCall(registry, "service.Nebula.Status", nlohmann::json::array());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->invoke().value(), nlohmann::ordered_json(0));
  auto interfaces = bridge::PrepareCall(registry, "main.App.GetInterfaces", nlohmann::json::array());
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_TRUE(interfaces->invoke().value().is_array());
  EXPECT_EQ(bridge::PrepareCall(registry, "main.App.OpenFile", nlohmann::json::array()).error(),
            "error parsing arguments: received 0 arguments to method 'main.App.OpenFile', expected 1");
}

// The methods answered in place run on the window's thread: none may wait for anything, also while
// the controller is busy with its slowest work (here a download whose reply never comes, and a probe).
TEST(BindMethods, InPlaceMethodsAnswerAtOnceWhileOtherCallsWait) {
  TempDir dir("inplace");
  test::Gate replyGate;
  std::promise<void> requestArrived;
  test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
    requestArrived.set_value();
    replyGate.Wait();
    reply.SetContent("pki: {}\n", "application/x-yaml");
  });
  service::NebulaOptions options;
  options.cloudOrigin = cloud.origin();
  options.readMachineId = [] { return std::expected<std::string, std::string>("machine-1"); };
  options.writeLine = [](std::string_view) {};
  service::Nebula nebula(dir.path() / "nebula.yml", options);
  nebula.Start();
  App app;
  bridge::Registry registry;
  BindMethods(registry, app, nebula);

  auto download = std::async(std::launch::async, [&] {
    return bridge::PrepareCall(registry, "service.Nebula.DownloadConfig", nlohmann::json::array({"T7", "mac"}))
        .value()
        .invoke();
  });
  ASSERT_EQ(requestArrived.get_future().wait_for(10s), std::future_status::ready);

  std::size_t inPlace = 0;
  for (const auto& [name, method] : registry.methods()) {
    if (method.runsOn != bridge::RunsOn::kInPlace) continue;
    SCOPED_TRACE(name);
    ++inPlace;
    const auto args = method.parameterCount == 0 ? nlohmann::json::array() : nlohmann::json::array({"member-token"});
    auto call = bridge::PrepareCall(registry, name, args);
    ASSERT_TRUE(call) << call.error();
    const auto start = std::chrono::steady_clock::now();
    (void)call->invoke();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "an in-place method waited";
  }
  EXPECT_GT(inPlace, 0u);
  replyGate.Open();
  EXPECT_TRUE(download.get()) << "the download itself went through";
}

// A window host that records what the program hands it and runs the hooks as the real one does.
TEST(RunProgram, RunsTheStartUpSequenceAndExitsWithZeroAfterAHostError) {
  TempDir home("run");
  ScopedEnv env;
  env.Set(kHomeVar, PathToUtf8(home.path()));
  env.Set(kDataVar, PathToUtf8(home.path() / "share"));

  std::vector<std::string> events;
  webhost::WindowHost host = [&](const webhost::WindowSettings& settings, const bridge::Registry& registry,
                                 const webhost::WindowHooks& hooks) -> std::expected<void, std::string> {
    events.push_back("host " + settings.title);
    events.push_back(settings.dataDir == home.path() / "share" / kExeName ? "data folder" : "other data folder");
    // The per-user folder exists before the window opens.
    events.push_back(fs::is_directory(home.path() / ".orvantis-vnet") ? "folder ready" : "no folder");
    std::thread startup(
        [&] { hooks.onStartup(webhost::HostContext{[](std::string_view, const nlohmann::ordered_json&) {}}); });
    startup.join();
    events.push_back("status " + bridge::PrepareCall(registry, "service.Nebula.Status", nlohmann::json::array())
                                     .value()
                                     .invoke()
                                     .value()
                                     .dump());
    hooks.onShutdown();
    events.push_back("closed");
    return std::unexpected(std::string("cannot open the display"));
  };

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = RunProgram(host);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"host Orvantis Velmora v" ORV_CONFIGURED_VERSION, "data folder",
                                              "folder ready", "status 0", "closed"}));
  // No agent runs here (Linux: none of this executable's bundled one; wine: no nebula.exe in the test's
  // prefix), so ending stale ones reports it, on standard output, as the only line there.
  EXPECT_TRUE(out.starts_with("kill nebula error: ")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_TRUE(err.ends_with("Error: cannot open the display\n")) << err;
}

}  // namespace
}  // namespace orv::app
