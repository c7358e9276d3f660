#include <ctime>
#include <limits>

#include "local_zone.h"

namespace orv::platform {

std::expected<std::chrono::seconds, std::string> LocalUtcOffset(std::chrono::sys_seconds at) {
  const auto count = at.time_since_epoch().count();
  if (count < std::numeric_limits<std::time_t>::min() || count > std::numeric_limits<std::time_t>::max())
    return std::unexpected("time is out of the platform's range");
  const auto seconds = static_cast<std::time_t>(count);
  // localtime_r need not look at TZ again; tzset makes a changed zone count from the next call.
  tzset();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::unexpected("time is out of the platform's range");
  return std::chrono::seconds(local.tm_gmtoff);
}

std::tm LocalCalendarTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return std::tm{};
  return local;
}

}  // namespace orv::platform
