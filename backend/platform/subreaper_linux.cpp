// The keeper of a child's whole tree on Linux. As a subreaper (PR_SET_CHILD_SUBREAPER) it inherits
// every orphan of the tree below it, also a daemon that left the process group and the session, so
// that nothing the program starts can get out of its reach. Everything here runs after fork() in a
// threaded program: raw system calls only, no allocation, no exceptions.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "subreaper.h"

namespace orv::platform {
namespace {

// Where the program's descriptors are placed before it starts; the report pipe follows them.
constexpr int kReportSlot = 3;

// How long the keeper keeps ending descendants once the program has ended. A process stuck in the
// kernel dies only when it leaves it; the keeper does not wait for it beyond this.
constexpr long kSweepMillis = 2000;

[[noreturn]] void Fail(int reportFd, int error) {
  while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

long NowMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// SIGKILL to each of the keeper's children. Orphans of the tree become its children as their parents
// die, so repeated calls reach every level. Nobody but the keeper reaps its children, so a listed pid
// is still one of them (at worst a zombie) when the signal goes out.
void KillChildren() {
  const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (list < 0) return;
  char buffer[512];
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(list, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(list);
}

// Ends and reaps every remaining descendant, until none is left or the time is up.
void EndDescendants() {
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  const long deadline = NowMillis() + kSweepMillis;
  for (;;) {
    KillChildren();
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno == ECHILD) return;
      break;
    }
    if (NowMillis() >= deadline) return;
    timespec pause{0, 5 * 1000 * 1000};
    ::sigtimedwait(&childEnded, nullptr, &pause);
  }
}

// Ends the keeper the way the program ended, so that its parent reads the program's own status.
[[noreturn]] void ExitAs(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // No core file of the keeper, a copy of the whole host (not even through a core_pattern pipe,
    // which ignores RLIMIT_CORE).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::kill(::getpid(), signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // delivered here
    ::_exit(128 + signal);                       // a signal whose default is not to end a process
  }
  ::_exit(WEXITSTATUS(status));
}

}  // namespace

void RunSubreaper(const SubreaperLaunch& launch) {
  // Default handling of every signal: the program inherits it, and none of the host's handlers runs
  // here. All stay blocked in the keeper; it waits for the two it acts on.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);

  // A process group of its own, as for every child: the terminal's signals do not reach the tree.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) Fail(launch.reportFd, errno);

  // The program's descriptors: 0 the null device, 1 and 2 the outputs, the report pipe after them,
  // nothing else. Each source is first lifted above those slots so that placing one never overwrites
  // another.
  int sources[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), launch.stdoutFd, launch.stderrFd, launch.reportFd};
  if (sources[0] < 0) Fail(launch.reportFd, errno);
  for (int& fd : sources) {
    if (fd < 0 || fd > kReportSlot) continue;
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, kReportSlot + 1);
    if (lifted < 0) Fail(launch.reportFd, errno);
    fd = lifted;
  }
  for (int slot = 0; slot < kReportSlot; ++slot)
    if (sources[slot] >= 0 && ::dup2(sources[slot], slot) < 0) Fail(sources[kReportSlot], errno);
  if (::dup3(sources[kReportSlot], kReportSlot, O_CLOEXEC) < 0) Fail(sources[kReportSlot], errno);
  ::close_range(kReportSlot + 1, ~0U, 0);

  const pid_t program = ::fork();
  if (program == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.program, launch.argv, launch.envp);
    Fail(kReportSlot, errno);
  }
  if (program < 0) Fail(kReportSlot, errno);
  // The keeper holds none of the program's descriptors: its outputs end when the tree has ended,
  // and the report pipe when the program has started.
  for (int fd = 0; fd <= kReportSlot; ++fd) ::close(fd);

  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  sigaddset(&awaited, kSubreaperStopSignal);
  int status = 0;
  for (bool ended = false; !ended;) {
    // Orphans of the tree that end meanwhile are reaped along the way.
    for (;;) {
      int reapedStatus = 0;
      const pid_t reaped = ::waitpid(-1, &reapedStatus, WNOHANG);
      if (reaped <= 0) break;
      if (reaped == program) {
        status = reapedStatus;
        ended = true;
      }
    }
    if (ended) break;
    siginfo_t info{};
    // Until reaped, the program's pid is still its own.
    if (::sigwaitinfo(&awaited, &info) == kSubreaperStopSignal) ::kill(program, SIGKILL);
  }
  EndDescendants();
  ExitAs(status);
}

}  // namespace orv::platform
