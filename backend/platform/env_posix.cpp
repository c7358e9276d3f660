/*
 * Reads the process environment and /proc, turning an unset variable or a failed lookup into an
 * empty result instead of an error.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "env.h"

namespace orv::platform {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string HomeDir() { return GetEnv("HOME"); }

std::string AppDataDir() {
  std::string dataHome = GetEnv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (!dataHome.empty() && dataHome.front() == '/') return dataHome;
  std::string home = HomeDir();
  // Without this check the join below would give the relative path .local/share, tied to the
  // working directory.
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".local" / "share").string();
}

std::filesystem::path ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace orv::platform
