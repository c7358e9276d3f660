#pragma once
// The desktop window on Windows (WebView2). RunDesktopWindow (desktop_window.h) runs it on the
// embedded page tree with the system's message boxes; the pieces below are exposed for tests, which
// replace the message boxes. The runtime it needs, and the check before it opens, are in
// webview2_runtime.h.
// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "webview2_runtime.h"
#include "window_host.h"

namespace orv::webhost {

// The system's message box.
DialogAnswer SystemMessageBox(const std::string& text, const std::string& caption, DialogKind kind);

// The fixed private origin of the pages: local storage is kept per origin, so it never changes.
inline constexpr std::string_view kWebView2PageOrigin = "http://orvantis-vnet.localhost";

// How long calls still running may take to end once the shut-down hook has run.
inline constexpr std::chrono::seconds kShutdownCallGrace{5};

// Where a window of `width` x `height` goes in `area` (the monitor's work area): centred, and never
// with its title bar above or left of the area, whatever its size.
POINT CentredInWorkArea(const RECT& area, int width, int height);

// Runs the window until it closes, then the shut-down hook, then waits for the calls still running;
// when some still run kShutdownCallGrace after the hook, ends the process with status 0 instead of
// returning. A crash of the web view's browser process (or a page that fails again after its reload)
// shows the crash text once the event handler has returned, then ends the process with status 0,
// without the shut-down hook. Start-up errors after the runtime check are shown in a box too.
std::expected<void, std::string> RunWebView2Window(const AssetTree& tree, const WindowSettings& settings,
                                                   const bridge::Registry& registry, const WindowHooks& hooks,
                                                   const MessageBoxFn& messageBox);

}  // namespace orv::webhost
