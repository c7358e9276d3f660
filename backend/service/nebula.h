#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "certificate.h"

namespace orv::service {

// The overlay agent controller: downloads this PC's overlay configuration, starts the Nebula agent as
// a child process, watches its output, reports whether it runs and stops it. One per process; every
// public method is bound for page script.
class Nebula {
 public:
  explicit Nebula(std::filesystem::path config);
  ~Nebula();
  Nebula(const Nebula&) = delete;
  Nebula& operator=(const Nebula&) = delete;

  // Reads the machine identity into clientID; when it cannot, logs and ends the process with status 1.
  void Start();
  void SetToken(std::string token);
  std::expected<void, std::string> DownloadConfig(std::string deviceType, std::string deviceID);
  void GoRun();
  void Run();
  void Stop();
  std::int32_t Status() const;
  bool Ping(std::string target);

  // Read the configuration file's certificate each time; nothing is cached.
  std::expected<NebulaCertificateDetails, std::string> GetCert() const;
  bool IsExpired() const;

  const std::filesystem::path& config() const { return config_; }

 private:
  const std::filesystem::path config_;
  // The rest of the controller's state lives here; see nebula.cpp.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orv::service
