#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace orv::platform {

// Opens a TCP connection to `address` (an IPv4 or IPv6 address in text form, never a name, so that
// nothing is looked up) and `port`, then closes it again. Gives the time the connection took to be
// established, or the error: the system's text (refused, unreachable, ...) or a time-out after
// `timeout`. Both texts start with "connect <address>:<port>: ".
// Whether `text` is an IPv4 address in dotted decimal or an IPv6 address in its text form.
bool IsIpAddress(const std::string& text);

// When `cancel` turns true the attempt ends within a few tens of milliseconds with
// "connect <address>:<port>: cancelled".
std::expected<std::chrono::microseconds, std::string> ProbeTcp(const std::string& address, std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace orv::platform
