#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace orv::platform {

struct PingOptions {
  int count = 3;
  int payloadBytes = 24;
  int ttl = 64;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds deadline{60000};
  // When set and it turns true, the echo test ends soon with false (the program is closing).
  const std::atomic<bool>* cancel = nullptr;
};

// Real ICMP echo: true only when the target resolved and every request got its reply in time.
bool Ping(const std::string& target, const PingOptions& options = {});

}  // namespace orv::platform
