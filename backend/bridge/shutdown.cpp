/*
 * Polls a caller-supplied count of running calls, returning once it reaches zero or ending the
 * process after the deadline.
 */
#include "shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log.h"

namespace orv::bridge {

void FinishCallsOrExit(const std::function<std::size_t()>& running, std::chrono::steady_clock::time_point deadline) {
  while (running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const std::size_t left = running(); left > 0) {
    log::Line(std::to_string(left) + " call(s) still running as the program closes; ending the process");
    // _Exit need not flush stdio buffers, so this has to come first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace orv::bridge
