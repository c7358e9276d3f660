#include "app.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app_config.h"
#include "diagnostics.h"
#include "encoding.h"
#include "env.h"
#include "local_zone.h"
#include "log.h"
#include "nebula.h"
#include "private_files.h"
#include "shell_open.h"
#include "system_info.h"
#include "tcp_probe.h"
#include "text.h"
#include "stale_agents.h"
#include "utf8_path.h"
#include "work_dir.h"

namespace orv::app {

namespace {

using platform::AdapterAddress;

bool IsDummy(const std::string& name) { return name.size() >= 5 && name.starts_with("dummy"); }

// The IPv4 form of an address: itself, or the IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
std::optional<std::array<std::uint8_t, 4>> AsIPv4(const AdapterAddress& address) {
  const auto& b = address.bytes;
  if (address.family == AdapterAddress::Family::kIPv4 && b.size() == 4) return std::array{b[0], b[1], b[2], b[3]};
  if (address.family == AdapterAddress::Family::kIPv6 && b.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return std::nullopt;
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return std::array{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

std::string Dotted(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string HexJoined(const std::vector<std::uint8_t>& mac) {
  std::string text;
  for (const std::uint8_t byte : mac) {
    if (!text.empty()) text += ':';
    encoding::AppendHex(text, byte);
  }
  return text;
}

bool IsIPv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(i, end - i);
    // Decimal only, no leading zeros (which some resolvers read as octal), 0-255.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// A DNS host name: dot-separated labels of letters, digits and inner hyphens, each 1-63 long, the
// last not all digits (resolvers would read "010.1.2.3" as an address, and not the one it shows).
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  const auto last = text.substr(text.rfind('.') + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    const auto label = text.substr(i, end - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    i = end + 1;
  }
  return true;
}

// A share name as SMB servers accept them: 1-80 characters, none of the reserved ones.
bool IsShareName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  std::size_t characters = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
    if ((byte & 0xC0) != 0x80) ++characters;  // UTF-8 continuation bytes are part of one character
  }
  return characters <= 80;
}

}  // namespace

std::expected<std::string, std::string> ParseUncTarget(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected("refusing to open \"" + std::string(path) +
                           "\": only a network host or share (\\\\host or \\\\host\\share) can be opened");
  };
  if (!path.starts_with("\\\\")) return refuse();
  const auto rest = path.substr(2);
  const auto slash = rest.find('\\');
  const auto host = rest.substr(0, slash);
  if (!IsIPv4(host) && !IsHostName(host)) return refuse();
  if (slash != std::string_view::npos && !IsShareName(rest.substr(slash + 1))) return refuse();
  return std::string(path);
}

nlohmann::ordered_json ToJson(const InterfaceInfo& info) {
  return {{"name", info.Name}, {"ip", info.Ip}, {"mac", info.Mac}};
}

std::vector<InterfaceInfo> SelectInterfaces(const std::vector<platform::Adapter>& adapters) {
  std::vector<InterfaceInfo> selected;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback || IsDummy(adapter.name) || !adapter.addressesReadable) continue;
    std::optional<std::array<std::uint8_t, 4>> ip;
    for (const auto& address : adapter.addresses) {
      if (!address.unicast) continue;
      const auto v4 = AsIPv4(address);
      if (v4 && (*v4)[0] != 127) {
        ip = v4;
        break;
      }
    }
    if (!ip) continue;
    selected.push_back({adapter.name, Dotted(*ip), HexJoined(adapter.mac)});
  }
  return selected;
}

App::App(AppOptions options) : options_(std::move(options)) {
  if (!options_.openFolder) options_.openFolder = platform::OpenFolder;
}

void App::SetContext(webhost::HostContext ctx) {
  std::lock_guard lock(mutex_);
  ctx_ = std::move(ctx);
}

std::optional<webhost::HostContext> App::ctx() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

std::expected<std::vector<InterfaceInfo>, std::string> App::GetInterfaces() const {
  auto adapters = platform::ListAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  return SelectInterfaces(*adapters);
}

std::expected<void, std::string> App::OpenFile(const std::string& path) const {
  // The desktop's opener runs whatever it is given with our rights (a program, a script, a local
  // file, an option): only a network host or one of its shares gets through.
  auto target = ParseUncTarget(path);
  if (!target) return std::unexpected(target.error());
  return platform::ShellOpen(*target);
}

std::expected<std::int32_t, std::string> App::ProbeTcp(const std::string& host, std::int32_t port,
                                                       std::int32_t timeoutMs) const {
  if (text::HasNul(host)) return std::unexpected(std::string("ProbeTcp: the address holds a NUL character"));
  if (!platform::IsIpAddress(host)) return std::unexpected("ProbeTcp: not an IP address: \"" + host + "\"");
  if (port < 1 || port > 65535) return std::unexpected("ProbeTcp: port out of range: " + std::to_string(port));
  if (timeoutMs < 1 || timeoutMs > 60000)
    return std::unexpected("ProbeTcp: time-out out of range (1 to 60000 ms): " + std::to_string(timeoutMs));
  if (closing_) return std::unexpected(std::string("ProbeTcp: the program is closing"));
  auto took =
      platform::ProbeTcp(host, static_cast<std::uint16_t>(port), std::chrono::milliseconds(timeoutMs), &closing_);
  if (!took) return std::unexpected(took.error());
  return static_cast<std::int32_t>((took->count() + 500) / 1000);
}

void App::Close() { closing_ = true; }

namespace {

constexpr std::size_t kMaxPageReport = 64 * 1024;
constexpr std::uintmax_t kMaxConfigShown = 1 << 20;
constexpr int kMaxDiagnosticsPerSecond = 100;

std::string Formatted(const std::tm& local, const char* format) {
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// "2026-12-14 15:04:05 UTC+08:00 (CST)"
std::string LocalTimeText(std::time_t now) {
  const std::tm local = platform::LocalCalendarTime(now);
  std::string text = Formatted(local, "%Y-%m-%d %H:%M:%S");
  const auto offset = platform::LocalUtcOffset(std::chrono::sys_seconds(std::chrono::seconds(now)));
  if (offset) {
    const auto minutes = offset->count() / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, " UTC%c%02lld:%02lld", minutes < 0 ? '-' : '+',
                  static_cast<long long>((minutes < 0 ? -minutes : minutes) / 60),
                  static_cast<long long>((minutes < 0 ? -minutes : minutes) % 60));
    text += zone;
  }
  const std::string name = Formatted(local, "%Z");
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

}  // namespace

std::expected<std::string, std::string> App::SaveDiagnostics(const service::Nebula& nebula,
                                                             const std::string& pageReport) const {
  namespace fs = std::filesystem;
  service::DiagnosticsReport report;
  report.version = std::string(config::Version);
  report.build = std::string(config::Build);
  report.system = platform::OperatingSystemName();
  const std::time_t now = std::time(nullptr);
  report.localTime = LocalTimeText(now);
  if (auto interfaces = GetInterfaces()) {
    for (const auto& info : *interfaces) report.adapters.push_back(info.Name + ": " + info.Ip + " (" + info.Mac + ")");
  } else {
    report.adapters.push_back("(cannot list them: " + interfaces.error() + ")");
  }
  report.status = nebula.Status();
  report.lastExit = nebula.LastExit();
  report.agentLines = nebula.RecentAgentLines();
  if (auto cert = nebula.GetCert()) {
    auto json = service::ToJson(*cert);
    report.certificate = json ? json->dump(2) : json.error();
  } else {
    report.certificate = "(cannot read it: " + cert.error() + ")";
  }
  const fs::path config = nebula.config();
  std::error_code error;
  const auto size = fs::file_size(config, error);
  if (error) {
    report.configProblem = "cannot read " + platform::PathToUtf8(config) + ": " + error.message();
  } else if (size > kMaxConfigShown) {
    report.configProblem = "left out: " + std::to_string(size) + " bytes";
  } else {
    std::ifstream in(config, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    report.config = content.str();
  }
  report.pageReport = pageReport.substr(0, kMaxPageReport);
  if (pageReport.size() > kMaxPageReport) report.pageReport += "\n(cut at 64 KiB)";

  const std::string text = service::RenderDiagnostics(report, {nebula.Token()});
  const fs::path folder = config.parent_path();
  if (auto made = platform::EnsurePrivateFolder(folder); !made) return std::unexpected(made.error());
  // Each export is a file of its own: a second one within the same second gets "-2", and so on.
  const std::string stem = "diagnostics-" + Formatted(platform::LocalCalendarTime(now), "%Y%m%d-%H%M%S");
  fs::path file;
  for (int n = 1;; ++n) {
    // Appended piece by piece: g++ 12 at -O3 takes `"-" + std::to_string(n)` here for an overlapping
    // copy (a false -Wrestrict), which breaks the optimised build.
    std::string name = stem;
    if (n > 1) name.append("-").append(std::to_string(n));
    file = folder / name.append(".txt");
    auto written = platform::WriteNewPrivateFile(file, text);
    if (!written) return std::unexpected(written.error());
    if (*written) break;
    if (n == kMaxDiagnosticsPerSecond)
      return std::unexpected("open " + platform::PathToUtf8(file) + ": too many diagnostics files in one second");
  }
  // The file is written either way; a file manager that cannot be started changes nothing about it.
  (void)options_.openFolder(folder);
  return platform::PathToUtf8(file);
}

void BindMethods(bridge::Registry& registry, App& app, service::Nebula& nebula) {
  registry.Bind("main.App.GetInterfaces", [&app] { return app.GetInterfaces(); });
  registry.Bind("main.App.OpenFile", [&app](std::string path) { return app.OpenFile(path); });
  registry.Bind("main.App.ProbeTcp", [&app](std::string host, std::int32_t port, std::int32_t timeoutMs) {
    return app.ProbeTcp(host, port, timeoutMs);
  });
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
  if (auto ended = platform::EndStaleAgents(service::BundledAgentPath()); !ended)
    log::Line("kill nebula error: " + ended.error());

  App app;
  config::AppConfig appConfig;
  const std::filesystem::path configPath = platform::PathFromUtf8(appConfig.GetConfigDir()) / "nebula.yml";
  service::Nebula nebula(configPath);

  bridge::Registry registry;
  BindMethods(registry, app, nebula);

  webhost::WindowHooks hooks;
  hooks.onStartup = [&](const webhost::HostContext& ctx) {
    app.SetContext(ctx);
    appConfig.SetContext(ctx);
    nebula.Start();
  };
  // The window has gone: the agent stops, and calls still running (a download, GoRun's wait, Run)
  // end now rather than keep an invisible process alive.
  hooks.onShutdown = [&] {
    nebula.Stop();
    nebula.Close();
    app.Close();
  };

  if (auto ran = host(ProgramWindowSettings(), registry, hooks); !ran) {
    const std::string line = "Error: " + ran.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 0;
}

}  // namespace orv::app
