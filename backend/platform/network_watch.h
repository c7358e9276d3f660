#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orv::platform {

// Watches the PC's networks while it lives: `changed` runs (on a thread of the watch's own) when an
// adapter or an address has appeared or gone, as NetworkChangeSettler decides. No call comes after
// the destructor has returned.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

std::expected<std::unique_ptr<NetworkWatch>, std::string> WatchNetworks(std::function<void()> changed);

}  // namespace orv::platform
