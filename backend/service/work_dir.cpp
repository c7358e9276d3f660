/*
 * Derives the agent's location from the folder of the running executable, looked up afresh on each
 * call.
 */
#include "work_dir.h"

#include <system_error>

#include "env.h"
#include "process.h"

namespace orv::service {

std::filesystem::path GetWorkDir() {
  auto executable = platform::ExecutablePath();
  if (!executable.empty() && executable.has_parent_path()) return executable.parent_path();
  // With an error code, a failed lookup gives an empty path instead of an exception.
  std::error_code error;
  return std::filesystem::current_path(error);
}

std::filesystem::path BundledAgentPath() { return GetWorkDir() / "nebula" / platform::ExecutableFileName("nebula"); }

}  // namespace orv::service
