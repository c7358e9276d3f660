#pragma once

#include <expected>
#include <string>

#include "asset_server.h"
#include "window_host.h"

namespace orv::webhost {

// The origin the Linux window serves its pages from; fixed, so that local storage persists.
inline constexpr std::string_view kGtkPageOrigin = "orvantis://app";

// The WebKitGTK window serving `tree`: RunDesktopWindow with the embedded page tree, or a test's own
// pages.
std::expected<void, std::string> RunGtkWindow(const AssetTree& tree, const WindowSettings& settings,
                                              const bridge::Registry& registry, const WindowHooks& hooks);

}  // namespace orv::webhost
