/*
 * Keeps the host context behind a mutex and works out the per-user configuration folder, which
 * needs no lock because it reads no member.
 */
#include "app_config.h"

#include <system_error>

#include "env.h"
#include "log.h"
#include "private_files.h"
#include "utf8_path.h"

namespace orv::config {

namespace {
constexpr const char* kConfigDirName = ".orvantis-vnet";
}

void AppConfig::SetContext(bridge::HostContext ctx) {
  std::lock_guard lock(mutex_);
  ctx_ = std::move(ctx);
}

std::optional<bridge::HostContext> AppConfig::ctx() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held; it is empty until SetContext has run.
  return ctx_;
}

// Nothing is cached: each call looks up the home folder and ensures the directory again.
std::string AppConfig::GetConfigDir() const {
  const std::string home = platform::HomeDir();
  if (home.empty()) {
    log::StartupProblem("cannot determine the user's home folder: the home folder variable is empty");
    return kConfigDirName;
  }
  const std::filesystem::path dir = platform::PathFromUtf8(home) / kConfigDirName;
  // Created when missing, and kept its owner's alone: it holds the private overlay key.
  if (auto made = platform::EnsurePrivateFolder(dir); !made)
    log::StartupProblem("create configDir " + platform::PathToUtf8(dir) + " error: " + made.error());
  return platform::PathToUtf8(dir);
}

}  // namespace orv::config
