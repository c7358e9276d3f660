#pragma once

#include <filesystem>

namespace orv::service {

// The folder that holds the host's executable (the current directory when it cannot be found). The
// bundled overlay agent lies in its folder "nebula".
std::filesystem::path GetWorkDir();

// The bundled overlay agent: "nebula/nebula" ("nebula\nebula.exe" on Windows) in the work folder.
std::filesystem::path BundledAgentPath();

}  // namespace orv::service
