#pragma once
// The keeper of a child whose every descendant must end with it (ProcessSpec::endDescendants): a
// forked copy of this program that becomes a subreaper, starts the program as its own child and ends
// whatever the program's tree has left when the program ends or the keeper is told to stop. Internal
// to the POSIX process layer.
#include <signal.h>

namespace orv::platform {

// What the keeper needs, prepared before fork: after fork in a threaded program it may not allocate.
struct SubreaperLaunch {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdoutFd;  // -1: the child keeps this program's
  int stderrFd;  // -1: the child keeps this program's
  // Writing end of a close-on-exec pipe: an errno (an int) when the program cannot be started; closed
  // without a word once it runs.
  int reportFd;
};

// The keeper stops on this signal: it ends the program with SIGKILL, then the rest of the tree.
inline constexpr int kSubreaperStopSignal = SIGTERM;

// Runs in the child of fork(), with every signal blocked; never returns. It puts itself in a process
// group of its own and leaves the program in it, gives the program /dev/null as input and the two
// outputs, and ends with the program's own status: the same exit code, or the same signal (without a
// core dump of the keeper). Only async-signal-safe calls.
[[noreturn]] void RunSubreaper(const SubreaperLaunch& launch);

}  // namespace orv::platform
