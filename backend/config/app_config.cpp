#include "app_config.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "env.h"
#include "utf8_path.h"

namespace orv::config {

namespace {
constexpr const char* kConfigDirName = ".orvantis-vnet";
}

void LogLine(const std::string& text) {
  static std::mutex clockMutex;  // std::localtime shares one buffer
  char stamp[32];
  {
    std::lock_guard lock(clockMutex);
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", std::localtime(&now));
  }
  // One write per line so that lines from several threads do not interleave.
  const std::string line = stamp + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void AppConfig::SetContext(webhost::HostContext ctx) {
  std::lock_guard lock(mutex_);
  ctx_ = std::move(ctx);
}

std::optional<webhost::HostContext> AppConfig::ctx() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

std::string AppConfig::GetConfigDir() const {
  const std::string home = platform::HomeDir();
  if (home.empty()) {
    LogLine("cannot determine the user's home folder: the home folder variable is empty");
    return kConfigDirName;
  }
  const std::filesystem::path dir = platform::PathFromUtf8(home) / kConfigDirName;
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // Only a definite "does not exist" leads to creating it; any other outcome leaves the folder alone.
  if (status.type() == std::filesystem::file_type::not_found) {
    std::error_code createError;
    if (!std::filesystem::create_directory(dir, createError) && createError) {
      LogLine("create configDir " + platform::PathToUtf8(dir) + " error: " + createError.message());
    }
  }
  return platform::PathToUtf8(dir);
}

}  // namespace orv::config
