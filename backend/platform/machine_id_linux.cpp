/*
 * Takes the machine identity from the first of two files whose first line is not blank. When both
 * fail, the error joins the two reasons.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine_id.h"

namespace orv::platform {
namespace {

std::expected<std::string, std::string> ReadIdFile(const char* path) {
  std::ifstream file(path);
  if (!file) return std::unexpected(std::string(path) + ": " + std::strerror(errno));
  std::string id;
  // Only the first line counts. Trailing blanks and a carriage return are stripped next, so a line
  // of spaces is reported as empty.
  std::getline(file, id);
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ' || id.back() == '\t')) id.pop_back();
  if (id.empty()) return std::unexpected(std::string(path) + ": empty");
  return id;
}

}  // namespace

// systemd's machine id, or D-Bus's copy of it on systems without systemd.
std::expected<std::string, std::string> ReadMachineId() {
  auto primary = ReadIdFile("/etc/machine-id");
  if (primary) return primary;
  auto fallback = ReadIdFile("/var/lib/dbus/machine-id");
  if (fallback) return fallback;
  return std::unexpected(primary.error() + "; " + fallback.error());
}

}  // namespace orv::platform
