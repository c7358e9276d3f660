#pragma once
// The desktop window on Windows (WebView2). RunDesktopWindow (desktop_window.h) runs it on the
// embedded page tree with the system's message boxes; the pieces below are exposed for tests, which
// replace the message boxes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "window_host.h"

namespace orv::webhost {

enum class DialogKind { kOkCancel, kError };
enum class DialogAnswer { kOk, kCancel };
using MessageBoxFn = std::function<DialogAnswer(const std::string& text, const std::string& caption, DialogKind kind)>;

// The system's message box.
DialogAnswer SystemMessageBox(const std::string& text, const std::string& caption, DialogKind kind);

inline constexpr std::string_view kWebView2MinimumVersion = "94.0.992.31";
// The fixed private origin of the pages: local storage is kept per origin, so it never changes.
inline constexpr std::string_view kWebView2PageOrigin = "http://orvantis-vnet.localhost";

// Compares two dotted versions number by number ("94.0.992.31"): <0, 0 or >0.
int CompareBrowserVersions(std::string_view a, std::string_view b);

// The installed runtime's version ("120.0.2210.91"), empty when none is installed.
std::string InstalledWebView2Version();

// The runtime check before the window opens: asks to install a missing or outdated runtime and runs
// Microsoft's bootstrapper on OK. Fails with "WebView2 runtime not installed" on Cancel.
std::expected<void, std::string> EnsureWebView2Runtime(const MessageBoxFn& messageBox);

// Accepts or refuses the installer at `path`, reading it through `file` (a HANDLE).
using InstallerCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& path, void* file)>;
// Starts the installer at `installer` with "/silent /install" once `check` has accepted it, holding the
// file open against writers from before the check until the process has started; waits for it and
// gives its exit code. The bootstrapper's download goes through this.
std::expected<std::uint32_t, std::string> RunCheckedInstaller(const std::filesystem::path& installer,
                                                              const InstallerCheck& check);

// How long calls still running may take to end once the shut-down hook has run.
inline constexpr std::chrono::seconds kShutdownCallGrace{5};

// Runs the window until it closes, then the shut-down hook, then waits for the calls still running;
// when some still run kShutdownCallGrace after the hook, ends the process with status 0 instead of
// returning. A crash of the web view's browser process ends the process at once with status 0, without
// the shut-down hook.
std::expected<void, std::string> RunWebView2Window(const AssetTree& tree, const WindowSettings& settings,
                                                   const bridge::Registry& registry, const WindowHooks& hooks,
                                                   const MessageBoxFn& messageBox);

}  // namespace orv::webhost
