#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "process.h"
#include "subreaper.h"

extern char** environ;

namespace orv::platform {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

int Fd(const PipeEnd& end) { return static_cast<int>(end.native()); }

// Signal names as users know them from shells: "killed", "terminated", "segmentation fault".
std::string SignalName(int signal) {
  const char* description = sigdescr_np(signal);
  if (description == nullptr) return "signal " + std::to_string(signal);
  std::string name = description;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitCode = -1;
    result.text = "signal: " + SignalName(result.signal);
    if (WCOREDUMP(status)) result.text += " (core dumped)";
  } else {
    result.exitCode = WEXITSTATUS(status);
    result.text = "exit status " + std::to_string(result.exitCode);
  }
  return result;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = other.Take();
  }
  return *this;
}

void PipeEnd::Close() {
  if (native_ == kInvalid) return;
  ::close(static_cast<int>(std::exchange(native_, kInvalid)));  // EINTR still frees the fd on Linux
}

std::expected<std::size_t, std::string> PipeReader::Read(std::span<char> buffer) {
  if (!end_.IsOpen()) return std::unexpected("read from a closed pipe");
  for (;;) {
    // Wait for bytes or for Interrupt; a process outside the child's tree (or one that left a plain
    // child's group) may hold the writing end open for ever, and a blocked read() cannot be woken
    // otherwise.
    pollfd fds[2] = {{Fd(end_), POLLIN, 0}, {Fd(wake_), POLLIN, 0}};
    const nfds_t count = wake_.IsOpen() ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoText(errno));
    }
    if (count == 2 && (fds[1].revents & POLLIN)) return 0;
    ssize_t n = ::read(Fd(end_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(ErrnoText(errno));
  }
}

void PipeReader::Interrupt() {
  if (!wake_.IsOpen()) return;
  const std::uint64_t one = 1;
  // The counter stays non-zero: every later Read sees it too.
  while (::write(Fd(wake_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::expected<OutputPipe, std::string> CreateOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoText(errno));
  PipeEnd reader(fds[0]), writer(fds[1]);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(ErrnoText(errno));
  return OutputPipe{PipeReader(std::move(reader), PipeEnd(wake)), std::move(writer)};
}

struct ChildProcess::State {
  std::mutex mutex;
  pid_t pid = -1;
  bool underSubreaper = false;  // pid is the keeper of the program's tree (ProcessSpec::endDescendants)
  bool collected = false;       // reaped by Wait: the pid may belong to someone else now
  bool released = false;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { Release(); }

namespace {

// Ends what runs of the child's tree, without waiting (with the state's lock held, before collection).
int EndTree(const ChildProcess::State& state) {
  // The keeper ends the program and everything below it; a plain child's group id cannot have been
  // reused while its leader is not collected.
  return state.underSubreaper ? ::kill(state.pid, kSubreaperStopSignal) : ::kill(-state.pid, SIGKILL);
}

// The child under a keeper of its own (subreaper.h). Like posix_spawn, returns once the program runs
// or with the reason it could not start.
std::expected<pid_t, std::string> StartUnderSubreaper(ProcessSpec& launch, const std::string& program,
                                                      char* const* argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(program + ": " + ErrnoText(errno));
  PipeEnd reportReader(ends[0]), reportWriter(ends[1]);
  const SubreaperLaunch keeper{program.c_str(),
                               argv,
                               environ,
                               launch.stdoutWriter.IsOpen() ? Fd(launch.stdoutWriter) : -1,
                               launch.stderrWriter.IsOpen() ? Fd(launch.stderrWriter) : -1,
                               Fd(reportWriter)};
  // No handler of this program may run in the keeper before it has set its own signal handling.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) RunSubreaper(keeper);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWriter.Close();
  launch.stdoutWriter.Close();
  launch.stderrWriter.Close();
  if (pid < 0) return std::unexpected(program + ": " + ErrnoText(forkError));

  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(Fd(reportReader), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof error) return pid;  // the program runs: its end of the pipe closed on exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(program + ": " + ErrnoText(error));
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::Start(ProcessSpec launch) {
  std::string program = launch.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& arg : launch.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  if (launch.endDescendants) {
    auto pid = StartUnderSubreaper(launch, program, argv.data());
    if (!pid) return std::unexpected(pid.error());
    auto state = std::make_unique<State>();
    state->pid = *pid;
    state->underSubreaper = true;
    return ChildProcess(std::move(state));
  }

  SpawnSetup setup;
  // The child starts with default signal handling and nothing blocked, whatever the host's threads
  // have set up for themselves.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A process group of its own: Kill and the end of the process reach everything it started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto& actions = setup.actions;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (launch.stdoutWriter.IsOpen()) posix_spawn_file_actions_adddup2(&actions, Fd(launch.stdoutWriter), 1);
  if (launch.stderrWriter.IsOpen()) posix_spawn_file_actions_adddup2(&actions, Fd(launch.stderrWriter), 2);
  // Nothing else reaches the child, also descriptors that other code opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &setup.attr, argv.data(), environ);
  // The child holds its own copies now (or never will): close ours so readers see the end.
  launch.stdoutWriter.Close();
  launch.stderrWriter.Close();
  if (error != 0) return std::unexpected(program + ": " + ErrnoText(error));

  auto state = std::make_unique<State>();
  state->pid = pid;
  return ChildProcess(std::move(state));
}

std::int64_t ChildProcess::Id() const { return state_ ? state_->pid : -1; }

std::expected<ExitStatus, std::string> ChildProcess::Wait() {
  if (!state_) return std::unexpected("no process");
  pid_t pid;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->released) return std::unexpected("process released");
    if (state_->collected) return std::unexpected("wait: process already collected");
    pid = state_->pid;
  }
  // Wait without reaping, so that the pid stays ours while Kill might still use it; reap under the
  // lock below.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected("wait: " + ErrnoText(errno));
  }
  std::lock_guard lock(state_->mutex);
  // The group's id stays reserved while its leader is an unreaped zombie, so this reaches only the
  // processes the agent left behind, never a stranger's. (A keeper has ended its tree already; only
  // if it was itself killed from outside could some of its group be left.)
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped == -1 && errno == EINTR);
  if (reaped == -1) return std::unexpected("wait: " + ErrnoText(errno));
  state_->collected = true;
  return FromWaitStatus(status);
}

std::expected<void, std::string> ChildProcess::Kill() {
  if (!state_) return std::unexpected("no process");
  std::lock_guard lock(state_->mutex);
  if (state_->released) return std::unexpected("process released");
  if (state_->collected) return std::unexpected("process already finished");
  if (EndTree(*state_) != 0) return std::unexpected(ErrnoText(errno));
  return {};
}

bool ChildProcess::HasEnded(std::chrono::milliseconds wait) const {
  if (!state_) return true;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->collected || state_->released) return true;
      siginfo_t info{};
      // Looks without reaping, so that the group id stays reserved for Kill.
      if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
      if (info.si_pid != 0) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::Release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->collected && !state_->released) EndTree(*state_);
  state_->released = true;
}

std::string ExecutableFileName(std::string_view stem) { return std::string(stem); }

}  // namespace orv::platform
