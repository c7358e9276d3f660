#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "bridge.h"
#include "host_context.h"

namespace orv::webhost {

using bridge::HostContext;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct WindowSettings {
  std::string title;
  int width = 1024, height = 768;        // initial outer size, device-independent units
  int minWidth = 1024, minHeight = 768;  // the window cannot be made smaller
  Rgba background;
  std::filesystem::path dataDir;  // web-view data: local storage, cookies, cache
};

struct WindowHooks {
  // Called once on a thread of its own, after the first navigation has been issued.
  std::function<void(const HostContext&)> onStartup;
  // Called once after the window has closed, when no page can call any more.
  std::function<void()> onShutdown;
};

// Runs a window host (the desktop window, or the browser host) until it closes. Returns an error when
// it could not start. The registry's methods are callable from the index page's script.
using WindowHost =
    std::function<std::expected<void, std::string>(const WindowSettings&, const bridge::Registry&, const WindowHooks&)>;

}  // namespace orv::webhost
