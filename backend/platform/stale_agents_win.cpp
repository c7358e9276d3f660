// Ends overlay agents left over from earlier runs with `taskkill /IM nebula.exe /F`: every process of
// that image name within the host's rights. taskkill is started with default window settings, as
// the system's own tool, and looked up only in the absolute folders of PATH: never in the
// executable's or the current folder, where a planted taskkill.exe would run with our rights.
#include <sstream>

#include "env.h"
#include "process.h"
#include "stale_agents.h"
#include "win_util.h"

namespace orv::platform {

namespace {

std::expected<std::filesystem::path, std::string> FindOnPath(const std::wstring& fileName) {
  std::wstringstream path(win::Widen(GetEnv("PATH")));
  std::wstring folder;
  while (std::getline(path, folder, L';')) {
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    const std::filesystem::path dir(folder);
    if (folder.empty() || !dir.is_absolute()) continue;
    const std::filesystem::path candidate = dir / fileName;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::unexpected("exec: \"taskkill\": executable file not found in %PATH%");
}

}  // namespace

std::expected<void, std::string> EndStaleAgents(const std::filesystem::path& /*agent: ended by image name*/) {
  auto taskkill = FindOnPath(L"taskkill.exe");
  if (!taskkill) return std::unexpected(taskkill.error());

  ProcessSpec launch;
  launch.program = *taskkill;
  launch.args = {"/IM", "nebula.exe", "/F"};
  launch.hideWindow = false;  // default window settings
  auto process = ChildProcess::Start(std::move(launch));
  if (!process) return std::unexpected(process.error());
  auto status = process->Wait();
  if (!status) return std::unexpected(status.error());
  if (!status->Success()) return std::unexpected(status->text);
  return {};
}

}  // namespace orv::platform
