#include <windows.h>

#include <ctime>

#include "local_zone.h"

namespace orv::platform {

namespace {

std::int64_t FileTimeSeconds(const SYSTEMTIME& time, bool& ok) {
  FILETIME file{};
  ok = ok && SystemTimeToFileTime(&time, &file);
  const std::uint64_t ticks = (std::uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000'000);
}

std::string LastErrorText(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

}  // namespace

std::expected<std::chrono::seconds, std::string> LocalUtcOffset(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID)
    return std::unexpected(LastErrorText("GetDynamicTimeZoneInformation"));

  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  // Windows keeps zone rules only for the years a SYSTEMTIME can hold; outside them the zone's
  // standard offset is the best answer there is.
  if (year < 1601 || year > 30827) return minutes(-(zone.Bias + zone.StandardBias));

  const hh_mm_ss clock{at - day};
  SYSTEMTIME utc{};
  utc.wYear = static_cast<WORD>(year);
  utc.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
  utc.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
  utc.wHour = static_cast<WORD>(clock.hours().count());
  utc.wMinute = static_cast<WORD>(clock.minutes().count());
  utc.wSecond = static_cast<WORD>(clock.seconds().count());
  // The year's own rules (zones change their rules over the years), applied by the older call that
  // every Windows and Wine have.
  TIME_ZONE_INFORMATION rules{};
  if (!GetTimeZoneInformationForYear(static_cast<USHORT>(year), &zone, &rules))
    return std::unexpected(LastErrorText("GetTimeZoneInformationForYear"));
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(&rules, &utc, &local))
    return std::unexpected(LastErrorText("SystemTimeToTzSpecificLocalTime"));
  bool ok = true;
  const std::int64_t offset = FileTimeSeconds(local, ok) - FileTimeSeconds(utc, ok);
  if (!ok) return std::unexpected(LastErrorText("SystemTimeToFileTime"));
  return seconds(offset);
}

std::tm LocalCalendarTime(std::time_t when) {
  std::tm local{};
  if (localtime_s(&local, &when) != 0) return std::tm{};
  return local;
}

}  // namespace orv::platform
