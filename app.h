#pragma once
// The program itself: the App object bound for page script, the registry of every bound method and
// the start-up sequence, shared by the desktop window and the browser host.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter_choice.h"
#include "network_watch.h"
#include "power_watch.h"
#include "bridge.h"
#include "diagnostics.h"
#include "window_host.h"

namespace orv::app {

// What the App takes from its surroundings; tests replace the file manager.
struct AppOptions {
  // Shows a folder of the program's own in the file manager; default: the platform's.
  service::OpenFolderFn openFolder;
};

class App {
 public:
  explicit App(AppOptions options = {});

  // Stores the host context handed to the start-up hook.
  void SetContext(webhost::HostContext ctx);
  std::optional<webhost::HostContext> ctx() const;

  // The adapters the pages list (platform::SelectInterfaces over this PC's adapters).
  std::expected<std::vector<platform::InterfaceInfo>, std::string> GetInterfaces() const;
  // Hands a path such as \\host or \\host\share to the desktop shell, when platform::ParseUncTarget
  // takes it.
  std::expected<void, std::string> OpenFile(const std::string& path) const;

  // Opens a TCP connection to `host` (an IP address; names are refused) and `port` within
  // `timeoutMs` (1 to 60000) and closes it: the milliseconds it took, rounded, or the error.
  std::expected<std::int32_t, std::string> ProbeTcp(const std::string& host, std::int32_t port,
                                                    std::int32_t timeoutMs) const;

  // The tray icon (on the desktop windows; the browser host has none, and there these do nothing).
  // `state` is "connected", "working" or "disconnected"; the device is named in the tooltip while
  // connected; `running` offers "停止" in the menu rather than "启动".
  std::expected<void, std::string> SetTray(const std::string& state, const std::string& deviceName, bool running,
                                           bool startStopEnabled, bool openShareEnabled);
  // Whether minimising the window hides it, leaving the tray icon to bring it back.
  void SetMinimiseToTray(bool on);
  // One of the tray's notifications by its name (kNotifications); the tray decides whether it is
  // shown now.
  std::expected<void, std::string> Notify(const std::string& name);

  // The program is closing: a probe still waiting ends now with an error, and later ones are refused.
  // Any thread.
  void Close();

  // Posts through `post` what the page cannot see itself (bridge/host_events.h): the PC waking from
  // sleep, a change of its networks, and `nebula`'s agent losing a peer. A source the system does not
  // offer is said on standard error, as a start-up problem, and left out. Once, from the start-up hook.
  void WatchSystemEvents(const bridge::PostEvent& post, service::Nebula& nebula);
  // Ends those sources; nothing is posted once it has returned. From the shut-down hook.
  void StopSystemEvents(service::Nebula& nebula);

  // service::WriteDiagnostics with this PC's adapters as GetInterfaces lists them, the folder shown in
  // the file manager: the path of the file written.
  std::expected<std::string, std::string> SaveDiagnostics(const service::Nebula& nebula,
                                                          const std::string& pageReport) const;

 private:
  AppOptions options_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::optional<webhost::HostContext> ctx_;
  std::unique_ptr<platform::PowerWatch> powerWatch_;
  std::unique_ptr<platform::NetworkWatch> networkWatch_;
  // What the page asked of the tray before the window host's context arrived.
  bridge::TrayView trayView_;
  bool minimiseToTray_ = false;
};

// The tray's notifications: the name the page sends, and the text shown.
struct NamedNotification {
  std::string_view name;
  std::string_view text;
};
inline constexpr NamedNotification kNotifications[] = {
    {"connectionLost", "连接已中断，正在自动恢复…"},
    {"connectionRestored", "连接已恢复"},
    {"certificateEndsSoon", "证书将在 1 天内到期"},
    {"certificateExpired", "证书已过期，连接已停止。"},
};
// The longest device name the tray takes, in bytes.
inline constexpr std::size_t kMaxTrayDeviceName = 256;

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
