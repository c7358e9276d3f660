#pragma once
// The fake agent is built beside the controller's test executable.
#include <filesystem>

#include "env.h"
#include "process.h"

namespace orv::test {

inline std::filesystem::path FakeAgent() {
  return platform::ExecutablePath().parent_path() / platform::ExecutableFileName("fake_agent");
}

}  // namespace orv::test
