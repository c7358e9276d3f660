// The App object, AppConfig and the start-up sequence, with a recording window host.
#include "app.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app_config.h"
#include "nebula.h"

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using platform::Adapter;
using platform::AdapterAddress;
using Family = AdapterAddress::Family;

AdapterAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool unicast = true) {
  return {Family::kIPv4, {a, b, c, d}, unicast};
}
AdapterAddress V6(std::vector<std::uint8_t> bytes) { return {Family::kIPv6, std::move(bytes), true}; }
AdapterAddress Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}
const AdapterAddress kLinkLocal6 = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

Adapter Up(std::string name, std::vector<AdapterAddress> addresses, std::vector<std::uint8_t> mac = {}) {
  Adapter a;
  a.name = std::move(name);
  a.up = true;
  a.mac = std::move(mac);
  a.addresses = std::move(addresses);
  return a;
}

struct SelectCase {
  std::string what;
  std::vector<Adapter> adapters;
  std::vector<InterfaceInfo> expected;
};

std::vector<SelectCase> SelectCases() {
  Adapter loopback = Up("lo", {V4(127, 0, 0, 1)});
  loopback.loopback = true;
  Adapter disconnected = Up("eth1", {V4(10, 0, 0, 9)});
  disconnected.up = false;
  Adapter unreadable = Up("eth2", {V4(10, 0, 0, 8)});
  unreadable.addressesReadable = false;
  const std::vector<std::uint8_t> mac{0x0A, 0x1b, 0xC2, 0x00, 0xff, 0x7e};
  return {
      {"nothing listed", {}, {}},
      {"only loopback and a disconnected adapter", {loopback, disconnected}, {}},
      {"IPv6 before IPv4", {Up("eth0", {kLinkLocal6, V4(192, 168, 1, 20)}, mac)},
       {{"eth0", "192.168.1.20", "0a:1b:c2:00:ff:7e"}}},
      {"IPv4-mapped IPv6 taken in its IPv4 form", {Up("wlan0", {Mapped(172, 16, 0, 5), V4(10, 1, 1, 1)})},
       {{"wlan0", "172.16.0.5", ""}}},
      {"loopback address skipped on an ordinary adapter", {Up("eth0", {V4(127, 0, 0, 2), Mapped(127, 0, 0, 1), V4(10, 2, 0, 1)})},
       {{"eth0", "10.2.0.1", ""}}},
      {"address without a prefix is not unicast", {Up("eth0", {V4(10, 3, 0, 1, false), V4(10, 3, 0, 2)})},
       {{"eth0", "10.3.0.2", ""}}},
      {"no IPv4 address at all", {Up("tun0", {kLinkLocal6})}, {}},
      {"addresses that cannot be read", {unreadable, Up("eth3", {V4(10, 4, 0, 1)})}, {{"eth3", "10.4.0.1", ""}}},
      {"dummy names: exact case, at least five bytes",
       {Up("dummy0", {V4(10, 5, 0, 1)}), Up("dummy", {V4(10, 5, 0, 2)}), Up("dumm", {V4(10, 5, 0, 3)}),
        Up("Dummy1", {V4(10, 5, 0, 4)})},
       {{"dumm", "10.5.0.3", ""}, {"Dummy1", "10.5.0.4", ""}}},
      {"system order kept", {Up("b", {V4(1, 1, 1, 1)}), loopback, Up("a", {V4(2, 2, 2, 2)}, {0, 0, 0, 0, 0, 1})},
       {{"b", "1.1.1.1", ""}, {"a", "2.2.2.2", "00:00:00:00:00:01"}}},
  };
}

TEST(SelectInterfaces, AppliesTheSelectionRules) {
  for (const auto& c : SelectCases()) {
    const auto selected = SelectInterfaces(c.adapters);
    ASSERT_EQ(selected.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      EXPECT_EQ(selected[i].Name, c.expected[i].Name) << c.what;
      EXPECT_EQ(selected[i].Ip, c.expected[i].Ip) << c.what;
      EXPECT_EQ(selected[i].Mac, c.expected[i].Mac) << c.what;
    }
  }
}

TEST(InterfaceInfo, JsonKeysAreNameIpMacInOrder) {
  EXPECT_EQ(ToJson(InterfaceInfo{"eth0", "10.0.0.2", ""}).dump(), R"({"name":"eth0","ip":"10.0.0.2","mac":""})");
}

TEST(GetInterfaces, ListsNoLoopbackAdapter) {
  App app;
  const auto interfaces = app.GetInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  for (const auto& info : *interfaces) {
    EXPECT_NE(info.Name, "lo");
    EXPECT_FALSE(info.Ip.starts_with("127."));
  }
}

// Sets an environment variable for a test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / ("orv-h6-app-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  ScopedEnv home("HOME", "");

  testing::internal::CaptureStderr();
  const std::string dir = config::AppConfig().GetConfigDir();
  const std::string log = testing::internal::GetCapturedStderr();
  fs::current_path(before);

  EXPECT_EQ(dir, ".orvantis-vnet");
  EXPECT_FALSE(fs::exists(cwd.path() / ".orvantis-vnet"));
  const auto text = LoggedText(log);
  ASSERT_TRUE(text.has_value()) << log;
  EXPECT_NE(text->find("home folder"), std::string::npos);
}

TEST(GetConfigDir, CreatesTheFolderOnceAndLogsNothing) {
  TempDir home("home");
  ScopedEnv env("HOME", home.path().string());
  testing::internal::CaptureStderr();
  const std::string first = config::AppConfig().GetConfigDir();
  const std::string second = config::AppConfig().GetConfigDir();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first, (home.path() / ".orvantis-vnet").string());
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fs::is_directory(first));
}

TEST(GetConfigDir, FailedCreationIsLoggedAndThePathReturned) {
  TempDir base("missing");
  const fs::path home = base.path() / "not-there";  // one level only: the parent is not created
  ScopedEnv env("HOME", home.string());
  testing::internal::CaptureStderr();
  const std::string dir = config::AppConfig().GetConfigDir();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(dir, (home / ".orvantis-vnet").string());
  EXPECT_FALSE(fs::exists(home));
  const auto text = LoggedText(log);
  ASSERT_TRUE(text.has_value()) << log;
  EXPECT_TRUE(text->starts_with("create configDir " + dir + " error: ")) << log;
}

TEST(ProgramWindowSettings, CarryTheBuildVersionSizesColourAndDataFolder) {
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  const auto settings = ProgramWindowSettings();
  EXPECT_EQ(settings.title, std::string("Orvantis Velmora v") + ORV_CONFIGURED_VERSION);
  EXPECT_EQ(std::tie(settings.width, settings.height, settings.minWidth, settings.minHeight),
            std::make_tuple(1024, 768, 1024, 768));
  EXPECT_EQ(std::tie(settings.background.r, settings.background.g, settings.background.b, settings.background.a),
            std::make_tuple(250, 250, 252, 0));
  EXPECT_EQ(settings.dataDir, fs::path("/srv/data/app_test"));
}

TEST(BindMethods, BindsEveryPageMethodButStart) {
  TempDir dir("bind");
  App app;
  service::Nebula nebula(dir.path() / "nebula.yml");
  bridge::Registry registry;
  BindMethods(registry, app, nebula);

  std::set<std::string> names;
  for (const auto& [name, method] : registry.methods()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"main.App.GetInterfaces", "main.App.OpenFile",
                                          "service.Nebula.DownloadConfig", "service.Nebula.GetCert",
                                          "service.Nebula.GoRun", "service.Nebula.IsExpired",
                                          "service.Nebula.Ping", "service.Nebula.Run", "service.Nebula.SetToken",
                                          "service.Nebula.Status", "service.Nebula.Stop"}));

  auto status = bridge::PrepareCall(registry, "service.Nebula.Status", nlohmann::json::array());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)().value(), nlohmann::ordered_json(0));
  auto interfaces = bridge::PrepareCall(registry, "main.App.GetInterfaces", nlohmann::json::array());
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_TRUE((*interfaces)().value().is_array());
  EXPECT_EQ(bridge::PrepareCall(registry, "main.App.OpenFile", nlohmann::json::array()).error(),
            "error parsing arguments: received 0 arguments to method 'main.App.OpenFile', expected 1");
}

// A window host that records what the program hands it and runs the hooks as the real one does.
TEST(RunProgram, RunsTheStartUpSequenceAndExitsWithZeroAfterAHostError) {
  TempDir home("run");
  ScopedEnv homeEnv("HOME", home.path().string());
  ScopedEnv dataEnv("XDG_DATA_HOME", (home.path() / "share").string());

  std::vector<std::string> events;
  webhost::WindowHost host = [&](const webhost::WindowSettings& settings, const bridge::Registry& registry,
                                 const webhost::WindowHooks& hooks) -> std::expected<void, std::string> {
    events.push_back("host " + settings.title);
    // The per-user folder exists before the window opens.
    events.push_back(fs::is_directory(home.path() / ".orvantis-vnet") ? "folder ready" : "no folder");
    std::thread startup([&] { hooks.onStartup(webhost::HostContext{[](std::function<void()> f) { f(); }}); });
    startup.join();
    events.push_back("status " + bridge::PrepareCall(registry, "service.Nebula.Status", nlohmann::json::array())
                                     .value()()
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
  EXPECT_EQ(events, (std::vector<std::string>{"host Orvantis Velmora v" ORV_CONFIGURED_VERSION, "folder ready",
                                              "status 0", "closed"}));
  // No agent of this executable runs, so ending stale ones reports it, on standard output.
  EXPECT_NE(out.find("kill nebula error: "), std::string::npos) << out;
  EXPECT_TRUE(err.ends_with("Error: cannot open the display\n")) << err;
}

}  // namespace
}  // namespace orv::app
