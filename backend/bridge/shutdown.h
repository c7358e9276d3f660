#pragma once
// How every host ends, whatever a call is doing: the shut-down hook first (it stops the agent and cuts
// the calls it can short), then the calls still running get until a deadline. A call that outlasts it
// is abandoned: the process ends at once with the status of a normal end, because returning would free
// what the call still uses.

#include <chrono>
#include <cstddef>
#include <functional>

namespace orv::bridge {

// From the moment the window closed (or the signal came) to the end of the program.
inline constexpr std::chrono::seconds kCloseLimit{5};
// What of it the calls may use; the rest is for the host's own tearing down.
inline constexpr std::chrono::milliseconds kCallsAtClose{4000};

// Returns once `running()` is 0; at `deadline`, with calls still running, says how many in one line
// and ends the process with status 0.
void FinishCallsOrExit(const std::function<std::size_t()>& running, std::chrono::steady_clock::time_point deadline);

}  // namespace orv::bridge
