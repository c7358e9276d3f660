#pragma once
// The program itself: the App object bound for page script, the registry of every bound method and
// the start-up sequence, shared by the desktop window and the browser host.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters.h"
#include "bridge.h"
#include "window_host.h"

namespace orv::service {
class Nebula;
}

namespace orv::app {

// One network adapter of this PC as the pages see it.
struct InterfaceInfo {
  std::string Name;
  std::string Ip;
  std::string Mac;
};

// {"name": ..., "ip": ..., "mac": ...}
nlohmann::ordered_json ToJson(const InterfaceInfo& info);

// The adapters the pages list: up, not loopback, not named "dummy…", with a non-loopback IPv4
// unicast address (IPv4-mapped IPv6 counts as IPv4), in the system's order.
std::vector<InterfaceInfo> SelectInterfaces(const std::vector<platform::Adapter>& adapters);

// The only paths OpenFile hands to the desktop: \\host or \\host\share, the host an IPv4 address or
// a DNS name, the share a valid share name. Anything else is refused with a text that says so.
std::expected<std::string, std::string> ParseUncTarget(std::string_view path);

// What the App takes from its surroundings; tests replace the file manager.
struct AppOptions {
  // Shows a folder of the program's own in the file manager; default: the platform's.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> openFolder;
};

class App {
 public:
  explicit App(AppOptions options = {});

  // Stores the host context handed to the start-up hook.
  void SetContext(webhost::HostContext ctx);
  std::optional<webhost::HostContext> ctx() const;

  std::expected<std::vector<InterfaceInfo>, std::string> GetInterfaces() const;
  // Hands a path such as \\host or \\host\share to the desktop shell.
  std::expected<void, std::string> OpenFile(const std::string& path) const;

  // Opens a TCP connection to `host` (an IP address; names are refused) and `port` within
  // `timeoutMs` (1 to 60000) and closes it: the milliseconds it took, rounded, or the error.
  std::expected<std::int32_t, std::string> ProbeTcp(const std::string& host, std::int32_t port,
                                                    std::int32_t timeoutMs) const;

  // The program is closing: a probe still waiting ends now with an error, and later ones are refused.
  // Any thread.
  void Close();

  // Writes diagnostics-<YYYYMMDD-HHMMSS>.txt (UTF-8; "-2", "-3"... before ".txt" when that name is
  // taken, never overwriting an earlier export) into the folder of `nebula`'s configuration, owner-only
  // from the first byte, with `pageReport` (what the console knows, at most 64 KiB) in it, shows that
  // folder in the file manager, and gives the file's path.
  std::expected<std::string, std::string> SaveDiagnostics(const service::Nebula& nebula,
                                                          const std::string& pageReport) const;

 private:
  AppOptions options_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::optional<webhost::HostContext> ctx_;
};

// Binds every page-callable method of `app` under "main.App.*" and of `nebula` under
// "service.Nebula.*". Start is left out: the host calls it, and a page cannot supply its context. The
// methods that only read a value under a short lock (Status, LastExit, IsExpired, SetToken) are
// answered in place; everything that can wait runs on a task.
void BindMethods(bridge::Registry& registry, App& app, service::Nebula& nebula);

// The window settings of the program: title with the version, 1024 × 768 initial and minimum size, the
// background colour, and the web-view data folder (the application data folder joined with the
// executable's file name).
webhost::WindowSettings ProgramWindowSettings();

// The whole program: ends stale agents, prepares the per-user folder, creates the controller, runs
// `host` with the window settings and hooks, and prints "Error: <text>" when the host could not
// start. Returns the process exit status (0).
int RunProgram(const webhost::WindowHost& host);

}  // namespace orv::app
