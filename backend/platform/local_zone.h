#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <string>

namespace orv::platform {

// The offset of the PC's local time zone from UTC at the instant `at` (daylight saving included), as
// the platform knows it. One implementation per platform: local_zone_posix.cpp, local_zone_win.cpp.
std::expected<std::chrono::seconds, std::string> LocalUtcOffset(std::chrono::sys_seconds at);

// `when` as the PC's local calendar time, converted without the C library's shared buffer (all zero
// when the platform cannot convert it).
std::tm LocalCalendarTime(std::time_t when);

}  // namespace orv::platform
