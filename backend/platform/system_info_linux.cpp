/*
 * Joins the PRETTY_NAME entry of /etc/os-release with what uname reports, and still gives a text
 * when either source yields nothing.
 */
#include <sys/utsname.h>

#include <fstream>

#include "system_info.h"

namespace orv::platform {

std::string OperatingSystemName() {
  std::string distribution;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    distribution = line.substr(12);
    // The size test keeps a lone quote from counting as both ends; "Debian" in quotes, 8
    // characters, becomes the inner 6.
    if (distribution.size() >= 2 && distribution.front() == '"' && distribution.back() == '"')
      distribution = distribution.substr(1, distribution.size() - 2);
  }
  utsname names{};
  std::string kernel = ::uname(&names) == 0 ? std::string(names.sysname) + " " + names.release + " " + names.machine
                                            : std::string("unknown kernel");
  return distribution.empty() ? kernel : distribution + "; " + kernel;
}

}  // namespace orv::platform
