#pragma once
// The POSIX half of test_support.h (which includes it): counts from /proc, the environment, and a
// network namespace of its own for code that must not reach any network.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace orv::test {

inline std::int64_t ProcessId() { return ::getpid(); }

// This process's children, from /proc.
inline ChildCounts CountChildren() {
  ChildCounts counts;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    (state == "Z" ? counts.zombies : counts.running)++;
  }
  return counts;
}

inline bool UnderWine() { return false; }

// Whether process `pid` (not necessarily our child) still runs; a zombie has ended.
inline bool ProcessRuns(std::int64_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Open file descriptors of this process.
inline int CountOpenHandles() { return CountEntries("/proc/self/fd"); }
inline int CountThreads() { return CountEntries("/proc/self/task"); }

// One write to a pipe's writing end (a native handle of platform::PipeEnd); the count or -1.
inline long WriteToPipe(std::intptr_t writer, std::string_view bytes) {
  return static_cast<long>(::write(static_cast<int>(writer), bytes.data(), bytes.size()));
}

inline void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
inline void UnsetEnv(const char* name) { ::unsetenv(name); }

// Runs `body` in a forked child inside a network namespace of its own (only a downed loopback), so
// that name lookups and connections cannot leave this machine. Returns body's result, or -1 when the
// namespace could not be made.
inline int InFreshNetworkNamespace(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orv::test
