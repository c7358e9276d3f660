#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orv::platform {

// Watches for the PC waking from sleep while it lives: `resumed` runs on a thread of the watch's own.
// No call comes after the destructor has returned.
class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
};

std::expected<std::unique_ptr<PowerWatch>, std::string> WatchPowerResume(std::function<void()> resumed);

}  // namespace orv::platform
