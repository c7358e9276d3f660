#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace orv::platform {

// The offset of the PC's local time zone from UTC at the instant `at` (daylight saving included), as
// the platform knows it. One implementation per platform: local_zone_posix.cpp, local_zone_win.cpp.
std::expected<std::chrono::seconds, std::string> LocalUtcOffset(std::chrono::sys_seconds at);

}  // namespace orv::platform
