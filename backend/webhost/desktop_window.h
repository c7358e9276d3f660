#pragma once

#include <expected>
#include <string>

#include "window_host.h"

namespace orv::webhost {

// The desktop window of this platform (WebKitGTK on Linux, WebView2 on Windows), a `WindowHost`: opens
// the window on the embedded page tree, runs until it closes and returns after the shut-down hook.
std::expected<void, std::string> RunDesktopWindow(const WindowSettings& settings, const bridge::Registry& registry,
                                                  const WindowHooks& hooks);

}  // namespace orv::webhost
