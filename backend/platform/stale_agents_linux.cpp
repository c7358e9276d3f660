// Ends overlay agents left over from earlier runs: every process whose executable is this program's
// own bundled agent, found through /proc/<pid>/exe. A process running anything else (a Nebula
// installed elsewhere, another program) is never touched.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "stale_agents.h"

namespace orv::platform {

namespace {

// The executable of a process, or empty when it has ended or is out of reach.
std::string ExecutableOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<pid_t> ProcessesRunning(const std::string& executable) {
  // A binary replaced or removed while it runs shows as "<path> (deleted)"; it was our agent all the
  // same.
  const std::string deleted = executable + " (deleted)";
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid == getpid()) continue;
    const std::string exe = ExecutableOf(pid);
    if (exe == executable || exe == deleted) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::expected<void, std::string> EndStaleAgents(const std::filesystem::path& agent) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(agent, ec);
  if (ec) return std::unexpected("cannot resolve " + agent.string() + ": " + ec.message());

  const std::vector<pid_t> agents = ProcessesRunning(resolved.string());
  if (agents.empty()) return std::unexpected("no process runs " + resolved.string());

  std::string failures;
  for (const pid_t pid : agents) {
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH)
      failures += (failures.empty() ? "" : "; ") + ("process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  // Like a forced taskkill, return once they are gone (a killed process loses its /proc/<pid>/exe at
  // once, even before its parent reaps it). Bounded: a process stuck in the kernel is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const pid_t pid : agents) {
    while (!ExecutableOf(pid).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!failures.empty()) return std::unexpected("cannot end " + failures);
  return {};
}

}  // namespace orv::platform
