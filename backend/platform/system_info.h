#pragma once

#include <string>

namespace orv::platform {

// The operating system's name and version as a user would quote them to support, for instance
// "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-27-amd64 x86_64" or "Windows 10.0 (build 19045) x64".
std::string OperatingSystemName();

}  // namespace orv::platform
