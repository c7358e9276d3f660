#pragma once

#include <expected>
#include <string>

namespace orv::platform {

// Hands a path (such as \\host or \\host\share) to the desktop shell without any command interpreter.
// Fails only when nothing could be started; whether the shell could open the path is not reported.
std::expected<void, std::string> ShellOpen(const std::string& path);

}  // namespace orv::platform
