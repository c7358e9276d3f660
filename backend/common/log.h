#pragma once

// The host's diagnostics: plain lines on standard output, and start-up problems on standard error
// behind the local date and time. There is no log file.
//
// Users and scripts read these lines: the texts written through here ("start nebula", "run end",
// "<nil>", "Error creating StdoutPipe: ...", "kill nebula error: ...", the agent's own output, and the
// start-up problems with their "YYYY/MM/DD HH:MM:SS " prefix) stay word for word as they are.

#include <string>
#include <string_view>

namespace orv::log {

// One line on standard output, written at once so that lines from several threads never interleave.
void Line(std::string_view text);

// The local date and time as "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LocalTimestamp();

// One line on standard error behind the local date and time. Standard output is flushed first, so
// what it already holds comes before the problem.
void StartupProblem(std::string_view text);

}  // namespace orv::log
