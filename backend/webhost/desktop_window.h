#pragma once

#include <expected>
#include <string>

#include "window_host.h"

namespace orv::webhost {

// The desktop window of this platform (WebKitGTK on Linux, WebView2 on Windows), a `WindowHost`: opens
// the window on the embedded page tree, runs until it closes and returns after the shut-down hook.
// One program at a time. True for the first start, which keeps the claim until it exits. Windows: a
// later start in the same user session brings the first one's window to the front and gets false (it
// then ends without touching any agent). Linux: always true.
bool ClaimDesktopInstance();

std::expected<void, std::string> RunDesktopWindow(const WindowSettings& settings, const bridge::Registry& registry,
                                                  const WindowHooks& hooks);

}  // namespace orv::webhost
