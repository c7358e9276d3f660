#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orv::platform {

// Hands a path (such as \\host or \\host\share) to the desktop shell without any command interpreter.
// Fails only when nothing could be started; whether the shell could open the path is not reported.
std::expected<void, std::string> ShellOpen(const std::string& path);

// Shows one of the program's own local folders in the file manager (Explorer on Windows, the
// desktop's opener on Linux). Never for a path that came from a page.
std::expected<void, std::string> OpenFolder(const std::filesystem::path& folder);

}  // namespace orv::platform
