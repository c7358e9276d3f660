/*
 * Ties the page, the window host and the Nebula controller together. RunProgram ends stale agents,
 * builds the objects, binds their methods into a registry and hands that registry and two hooks to
 * the host. The start-up hook supplies the context through which the App reaches the tray and
 * posts events; the shut-down hook takes things down in a set order. Page calls come in through
 * BindMethods, and a refusal goes back as std::unexpected text. One mutex guards the context, the
 * tray state and the event watches, while the closing flag is atomic so that probes can read it
 * without the lock.
 */
#include "app.h"

#include <chrono>
#include <cstdio>

#include "app_config.h"
#include "env.h"
#include "log.h"
#include "nebula.h"
#include "shell_open.h"
#include "tcp_probe.h"
#include "text.h"
#include "stale_agents.h"
#include "unc_target.h"
#include "utf8_path.h"
#include "work_dir.h"

namespace orv::app {

App::App(AppOptions options) : options_(std::move(options)) {
  // Filled in once here, so that SaveDiagnostics can pass the opener on without asking whether
  // there is one.
  if (!options_.openFolder) options_.openFolder = platform::OpenFolder;
}

void App::SetContext(webhost::HostContext ctx) {
  std::lock_guard lock(mutex_);
  ctx_ = std::move(ctx);
  // The page may have spoken before the window host's start-up hook ran.
  if (ctx_->tray) {
    // Done under the lock that SetTray and SetMinimiseToTray also take: a page call either came
    // earlier and is replayed here, or comes later and finds the tray itself. None falls in
    // between.
    ctx_->tray->SetMinimiseToTray(minimiseToTray_);
    ctx_->tray->Show(trayView_);
  }
}

// A copy, so the caller can use it without the lock; it shares the same tray object. Empty until
// SetContext has run.
std::optional<webhost::HostContext> App::ctx() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

std::expected<std::vector<platform::InterfaceInfo>, std::string> App::GetInterfaces() const {
  auto adapters = platform::ListAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  return platform::SelectInterfaces(*adapters);
}

std::expected<void, std::string> App::OpenFile(const std::string& path) const {
  // The desktop's opener runs whatever it is given with our rights (a program, a script, a local
  // file, an option): only a network host or one of its shares gets through.
  auto target = platform::ParseUncTarget(path);
  if (!target) return std::unexpected(target.error());
  return platform::ShellOpen(*target);
}

std::expected<std::int32_t, std::string> App::ProbeTcp(const std::string& host, std::int32_t port,
                                                       std::int32_t timeoutMs) const {
  // A std::string may carry a NUL, at which C-style functions stop reading. Refusing it first
  // keeps the address that is checked the same as the one that is used.
  if (text::HasNul(host)) return std::unexpected(std::string("ProbeTcp: the address holds a NUL character"));
  if (!platform::IsIpAddress(host)) return std::unexpected("ProbeTcp: not an IP address: \"" + host + "\"");
  // The range also makes the cast to 16 bits below lossless: 65536 would otherwise wrap to port 0.
  if (port < 1 || port > 65535) return std::unexpected("ProbeTcp: port out of range: " + std::to_string(port));
  if (timeoutMs < 1 || timeoutMs > 60000)
    return std::unexpected("ProbeTcp: time-out out of range (1 to 60000 ms): " + std::to_string(timeoutMs));
  // Refuses new probes once Close has run; a probe already waiting gets the flag's address and
  // watches it itself.
  if (closing_) return std::unexpected(std::string("ProbeTcp: the program is closing"));
  auto took =
      platform::ProbeTcp(host, static_cast<std::uint16_t>(port), std::chrono::milliseconds(timeoutMs), &closing_);
  if (!took) return std::unexpected(took.error());
  // Microseconds to the nearest millisecond: 1499 gives 1, 1500 gives 2, and anything under 500
  // gives 0.
  return static_cast<std::int32_t>((took->count() + 500) / 1000);
}

std::expected<void, std::string> App::SetTray(const std::string& state, const std::string& deviceName, bool running,
                                              bool startStopEnabled, bool openShareEnabled) {
  // Filled and checked completely before the lock is taken, so a refused call leaves the earlier
  // view as it was.
  bridge::TrayView view;
  if (state == "connected") {
    view.state = bridge::TrayState::kConnected;
  } else if (state == "working") {
    view.state = bridge::TrayState::kWorking;
  } else if (state == "disconnected") {
    view.state = bridge::TrayState::kDisconnected;
  } else {
    return std::unexpected(std::string("SetTray: the state is none of connected, working, disconnected"));
  }
  // Bytes, not characters: 100 Chinese characters of three bytes each make 300 and are refused.
  if (deviceName.size() > kMaxTrayDeviceName)
    return std::unexpected("SetTray: the device name is longer than " + std::to_string(kMaxTrayDeviceName) + " bytes");
  if (!text::IsDisplayText(deviceName))
    return std::unexpected(std::string("SetTray: the device name is not UTF-8 text on one line"));
  view.deviceName = deviceName;
  view.running = running;
  view.startStopEnabled = startStopEnabled;
  view.openShareEnabled = openShareEnabled;
  std::lock_guard lock(mutex_);
  // Stored before the view is moved away below, for SetContext to show if there is no tray yet.
  // Holding the lock over both steps keeps the stored view and the tray in the same order when two
  // calls race.
  trayView_ = view;
  if (ctx_ && ctx_->tray) ctx_->tray->Show(std::move(view));
  return {};
}

void App::SetMinimiseToTray(bool on) {
  std::lock_guard lock(mutex_);
  minimiseToTray_ = on;
  if (ctx_ && ctx_->tray) ctx_->tray->SetMinimiseToTray(on);
}

std::expected<void, std::string> App::Notify(const std::string& name) {
  for (const auto& notification : kNotifications) {
    if (notification.name != name) continue;
    std::lock_guard lock(mutex_);
    // Without a tray the notification is dropped and the call still succeeds; unlike the tray
    // view, it is not kept for later.
    if (ctx_ && ctx_->tray) ctx_->tray->Notify(std::string(notification.text));
    return {};
  }
  return std::unexpected(std::string("Notify: no notification of that name"));
}

void App::Close() { closing_ = true; }

void App::WatchSystemEvents(const bridge::PostEvent& post, service::Nebula& nebula) {
  // Each callback holds its own copy of post, because it runs long after the reference passed in
  // here may have ended.
  auto power =
      platform::WatchPowerResume([post] { post(bridge::kPowerResumedEvent, nlohmann::ordered_json::object()); });
  if (!power) log::StartupProblem("cannot watch for the PC waking from sleep: " + power.error());
  auto networks =
      platform::WatchNetworks([post] { post(bridge::kNetworkChangedEvent, nlohmann::ordered_json::object()); });
  if (!networks) log::StartupProblem("cannot watch the PC's networks: " + networks.error());
  nebula.OnPeerLost([post](const std::string& vpnIp) { post(bridge::kPeerLostEvent, {{"vpnIp", vpnIp}}); });
  // Taken only after the watches are set up, so that no lock is held meanwhile. A watch that
  // failed leaves its member null, which StopSystemEvents can move out just the same.
  std::lock_guard lock(mutex_);
  if (power) powerWatch_ = std::move(*power);
  if (networks) networkWatch_ = std::move(*networks);
}

void App::StopSystemEvents(service::Nebula& nebula) {
  nebula.OnPeerLost(nullptr);
  std::unique_ptr<platform::PowerWatch> power;
  std::unique_ptr<platform::NetworkWatch> networks;
  {
    std::lock_guard lock(mutex_);
    power = std::move(powerWatch_);
    networks = std::move(networkWatch_);
  }
  // Destroyed outside the lock: each waits for its thread to end.
}

std::expected<std::string, std::string> App::SaveDiagnostics(const service::Nebula& nebula,
                                                             const std::string& pageReport) const {
  std::vector<std::string> adapters;
  if (auto interfaces = GetInterfaces()) {
    for (const auto& info : *interfaces) adapters.push_back(info.Name + ": " + info.Ip + " (" + info.Mac + ")");
  } else {
    // A failed listing becomes a line of the report instead of an error, so the rest of the
    // diagnostics is still written.
    adapters.push_back("(cannot list them: " + interfaces.error() + ")");
  }
  return service::WriteDiagnostics(nebula, pageReport, std::move(adapters), options_.openFolder);
}

// The bindings keep references, so app and nebula must outlive every call made through the
// registry. The dotted names are also the page's paths: "main.App.Notify" is called there as
// window.go.main.App.Notify.
void BindMethods(bridge::Registry& registry, App& app, service::Nebula& nebula) {
  registry.Bind("main.App.GetInterfaces", [&app] { return app.GetInterfaces(); });
  registry.Bind("main.App.OpenFile", [&app](std::string path) { return app.OpenFile(path); });
  registry.Bind("main.App.ProbeTcp", [&app](std::string host, std::int32_t port, std::int32_t timeoutMs) {
    return app.ProbeTcp(host, port, timeoutMs);
  });
  // The tray's methods hand their work to the window's thread and return.
  registry.Bind("main.App.SetTray", [&app](std::string state, std::string deviceName, bool running,
                                           bool startStopEnabled, bool openShareEnabled) {
    return app.SetTray(state, deviceName, running, startStopEnabled, openShareEnabled);
  });
  registry.Bind("main.App.SetMinimiseToTray", [&app](bool on) { app.SetMinimiseToTray(on); });
  registry.Bind("main.App.Notify", [&app](std::string name) { return app.Notify(name); });
  registry.Bind("main.App.SaveDiagnostics",
                [&app, &nebula](std::string pageReport) { return app.SaveDiagnostics(nebula, pageReport); });

  registry.Bind("service.Nebula.DownloadConfig", nebula, &service::Nebula::DownloadConfig);
  registry.Bind("service.Nebula.GetCert", nebula, &service::Nebula::GetCert);
  registry.Bind("service.Nebula.GoRun", nebula, &service::Nebula::GoRun);
  registry.BindInPlace("service.Nebula.IsExpired", nebula, &service::Nebula::IsExpired);
  registry.BindInPlace("service.Nebula.LastExit", nebula, &service::Nebula::LastExit);
  registry.Bind("service.Nebula.Ping", nebula, &service::Nebula::Ping);
  registry.Bind("service.Nebula.Run", nebula, &service::Nebula::Run);
  registry.BindInPlace("service.Nebula.SetToken", nebula, &service::Nebula::SetToken);
  registry.BindInPlace("service.Nebula.Status", nebula, &service::Nebula::Status);
  registry.Bind("service.Nebula.Stop", nebula, &service::Nebula::Stop);
}

webhost::WindowSettings ProgramWindowSettings() {
  webhost::WindowSettings settings;
  settings.title = "Orvantis Velmora v" + std::string(config::Version);
  settings.width = settings.minWidth = 1024;
  settings.height = settings.minHeight = 768;
  settings.background = {250, 250, 252, 0};
  settings.dataDir = platform::PathFromUtf8(platform::AppDataDir()) / platform::ExecutablePath().filename();
  return settings;
}

int RunProgram(const webhost::WindowHost& host) {
  // Comes before nebula.Start, so an agent started by this run cannot be among those ended. A
  // failure is logged and start-up goes on.
  if (auto ended = platform::EndStaleAgents(service::BundledAgentPath()); !ended)
    log::Line("kill nebula error: " + ended.error());

  // The order of these declarations matters: locals are destroyed in reverse, so the registry goes
  // before the objects its bindings refer to.
  App app;
  config::AppConfig appConfig;
  const std::filesystem::path configPath = platform::PathFromUtf8(appConfig.GetConfigDir()) / "nebula.yml";
  service::Nebula nebula(configPath);

  bridge::Registry registry;
  BindMethods(registry, app, nebula);

  webhost::WindowHooks hooks;
  hooks.onStartup = [&](const webhost::HostContext& ctx) {
    // Both objects get the context before the agent starts and before any event source is running.
    app.SetContext(ctx);
    appConfig.SetContext(ctx);
    nebula.Start();
    app.WatchSystemEvents(ctx.postEvent, nebula);
  };
  // The window has gone: the agent stops, and calls still running (a download, GoRun's wait, Run)
  // end now rather than keep an invisible process alive.
  hooks.onShutdown = [&] {
    // The event sources go first, so that stopping the agent is not reported to the page as a lost
    // peer.
    app.StopSystemEvents(nebula);
    nebula.Stop();
    nebula.Close();
    app.Close();
  };

  // The exit status stays 0 even when the host could not start; the text on standard error tells
  // the difference.
  if (auto ran = host(ProgramWindowSettings(), registry, hooks); !ran) {
    const std::string line = "Error: " + ran.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 0;
}

}  // namespace orv::app
