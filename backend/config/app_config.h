#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "host_context.h"
#include "version.h"

namespace orv::config {

class AppConfig {
 public:
  // Stores the host context handed to the start-up hook.
  void SetContext(bridge::HostContext ctx);
  std::optional<bridge::HostContext> ctx() const;

  // The per-user folder, <home>/.orvantis-vnet, created (one level) when it is missing. Never fails:
  // without a home folder it is ".orvantis-vnet" relative to the current directory, nothing created;
  // a failed creation is logged and the path returned all the same.
  std::string GetConfigDir() const;

 private:
  mutable std::mutex mutex_;
  std::optional<bridge::HostContext> ctx_;
};

}  // namespace orv::config
