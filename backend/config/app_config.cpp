#include "app_config.h"

#include <system_error>

#include "env.h"
#include "log.h"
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
  return ctx_;
}

std::string AppConfig::GetConfigDir() const {
  const std::string home = platform::HomeDir();
  if (home.empty()) {
    log::StartupProblem("cannot determine the user's home folder: the home folder variable is empty");
    return kConfigDirName;
  }
  const std::filesystem::path dir = platform::PathFromUtf8(home) / kConfigDirName;
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // Only a definite "does not exist" leads to creating it; any other outcome leaves the folder alone.
  if (status.type() == std::filesystem::file_type::not_found) {
    std::error_code createError;
    if (!std::filesystem::create_directory(dir, createError) && createError) {
      log::StartupProblem("create configDir " + platform::PathToUtf8(dir) + " error: " + createError.message());
    }
  }
  return platform::PathToUtf8(dir);
}

}  // namespace orv::config
