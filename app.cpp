#include "app.h"

#include <cstdio>
#include <array>

#include "app_config.h"
#include "env.h"
#include "nebula.h"
#include "shell_open.h"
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : mac) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// Plain lines on standard output, one write each so that threads do not interleave them.
void PrintLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

void BindMethods(bridge::Registry& registry, App& app, service::Nebula& nebula) {
  registry.Bind("main.App.GetInterfaces", [&app] { return app.GetInterfaces(); });
  registry.Bind("main.App.OpenFile", [&app](std::string path) { return app.OpenFile(path); });

  registry.Bind("service.Nebula.DownloadConfig", nebula, &service::Nebula::DownloadConfig);
  registry.Bind("service.Nebula.GetCert", nebula, &service::Nebula::GetCert);
  registry.Bind("service.Nebula.GoRun", nebula, &service::Nebula::GoRun);
  registry.Bind("service.Nebula.IsExpired", nebula, &service::Nebula::IsExpired);
  registry.Bind("service.Nebula.Ping", nebula, &service::Nebula::Ping);
  registry.Bind("service.Nebula.Run", nebula, &service::Nebula::Run);
  registry.Bind("service.Nebula.SetToken", nebula, &service::Nebula::SetToken);
  registry.Bind("service.Nebula.Status", nebula, &service::Nebula::Status);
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
    PrintLine("kill nebula error: " + ended.error());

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
  };

  if (auto ran = host(ProgramWindowSettings(), registry, hooks); !ran) {
    const std::string line = "Error: " + ran.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 0;
}

}  // namespace orv::app
