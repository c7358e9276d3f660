// Stands in for this program dying while its agent runs. Starts the program named by its arguments
// the way the controller starts the agent (under a keeper: ProcessSpec::endDescendants), with this
// process's standard output, writes "keeper <pid>" there, and is killed by SIGKILL, so that nothing
// ends the agent on the way out.
#include <signal.h>

#include <cstdio>

#include "process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crashing_host <program> [argument...]\n");
    return 2;
  }
  orv::platform::ProcessSpec launch;
  launch.program = argv[1];
  launch.args.assign(argv + 2, argv + argc);
  launch.endDescendants = true;
  auto agent = orv::platform::ChildProcess::Start(std::move(launch));
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().c_str());
    return 1;
  }
  std::printf("keeper %lld\n", static_cast<long long>(agent->Id()));
  std::fflush(stdout);
  ::raise(SIGKILL);
}
