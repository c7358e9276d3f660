#pragma once

#include <filesystem>
#include <string>

namespace orv::platform {

// The user's home folder: USERPROFILE on Windows, HOME elsewhere. Empty when the variable is unset or
// empty; callers decide what that means.
std::string HomeDir();

// The per-user application data folder: AppData on Windows, XDG_DATA_HOME (default ~/.local/share)
// elsewhere. Empty when it cannot be determined.
std::string AppDataDir();

// Full path of the running executable.
std::filesystem::path ExecutablePath();

// Value of an environment variable, empty when unset.
std::string GetEnv(const char* name);

}  // namespace orv::platform
