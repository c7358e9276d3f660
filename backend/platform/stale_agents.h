#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orv::platform {

// Ends overlay agents left over from earlier runs. Windows: taskkill /IM nebula.exe /F. Linux: only
// processes whose executable is `agent`, never any other process. The error is what the caller logs
// after "kill nebula error:" (including "nothing to end").
std::expected<void, std::string> EndStaleAgents(const std::filesystem::path& agent);

}  // namespace orv::platform
