#pragma once

#include <chrono>
#include <string>

namespace orv::platform {

struct PingOptions {
  int count = 3;
  int payloadBytes = 24;
  int ttl = 64;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds deadline{60000};
};

// Real ICMP echo: true only when the target resolved and every request got its reply in time.
bool Ping(const std::string& target, const PingOptions& options = {});

}  // namespace orv::platform
