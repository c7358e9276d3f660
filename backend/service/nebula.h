#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certificate.h"

namespace orv::service {

// Why the last agent run ended, for the pages and the diagnostics file:
//   reason "none"     no run has ended since the program started
//          "stopped"  Stop, or the program closing, ended it
//          "expired"  the watch ended it because its certificate had expired, or it ended by itself
//                     while the certificate had expired
//          "output"   the controller ended it: its output ended or could not be read while it ran
//          "exited"   it ended by itself; detail: "exit status N" or "signal: <name>"
//          "failed"   it could not be started; detail: the error line
struct AgentExit {
  std::string reason;
  std::string detail;
};
// {"reason": ..., "detail": ...}
nlohmann::ordered_json ToJson(const AgentExit& exit);

// What the controller takes from its surroundings. Empty fields take the product's values; tests
// point them at a fake agent, a loopback server and a line collector.
struct NebulaOptions {
  std::filesystem::path agent;  // default: BundledAgentPath()
  std::string cloudOrigin;      // default: the build setting ORVANTIS_CLOUD_ORIGIN
  std::chrono::milliseconds goRunWait{2000};
  std::chrono::milliseconds downloadTimeout{60000};
  // How long a download waits for Start to have read the machine identity.
  std::chrono::milliseconds identityWait{60000};
  // Standard error of the agent held in memory while its standard output is still being read.
  std::size_t stderrHoldLimit = 16 * 1024 * 1024;
  // How long Close lets the ended agents' pipes close before it stops reading them.
  std::chrono::milliseconds closeGrace{2000};
  // Receives each diagnostic line without its line end; default: standard output. Calls are
  // serialised by the controller.
  std::function<void(std::string_view)> writeLine;
  // Default: the platform's machine identity.
  std::function<std::expected<std::string, std::string>()> readMachineId;
};

// The overlay agent controller: downloads this PC's overlay configuration, starts the Nebula agent as
// a child process, watches its output, reports whether it runs and stops it. One per process.
//
// Threads: the methods bound for pages (SetToken, DownloadConfig, GoRun, Run, Stop, Status, Ping,
// GetCert, IsExpired, LastExit) run on the bridge's call threads, any number at once, each call as a
// task of its own; Start runs on the start-up hook's thread, Close on the shut-down hook's, the
// destructor on the thread that made the controller. The controller's own tasks (Run when GoRun
// starts it, and one waiter per agent) run on a task pool of its own, whose threads end with their
// task. Every method may run beside every other.
class Nebula {
 public:
  explicit Nebula(std::filesystem::path config, NebulaOptions options = {});
  // Close(), then waits for the controller's own threads (GoRun's and the waiters). Calls made on
  // other threads must have returned before.
  ~Nebula();
  Nebula(const Nebula&) = delete;
  Nebula& operator=(const Nebula&) = delete;

  // Reads the machine identity into clientID; when it cannot, logs and ends the process with status 1.
  void Start();
  void SetToken(std::string token);
  std::expected<void, std::string> DownloadConfig(std::string deviceType, std::string deviceID);
  // Runs Run on a thread of its own and returns after a fixed wait (2 s).
  void GoRun();
  // Starts the agent unless one runs or is being started, then watches it until its output ends.
  void Run();
  // Forcibly ends the agent that the latest Run started, if it got that far.
  void Stop();
  std::int32_t Status() const;
  bool Ping(std::string target);

  // Why the last agent run ended.
  AgentExit LastExit() const;
  // The last 200 lines the agent printed, oldest first (not bound for pages).
  std::vector<std::string> RecentAgentLines() const;
  // The member token last set (not bound for pages: the diagnostics file removes it wherever it
  // appears).
  std::string Token() const;

  // The program is closing: ends every agent's tree, makes downloads in flight fail at once without
  // writing the configuration, cuts GoRun's wait short, starts no agent any more, and within
  // `closeGrace` ends every output watch, so that calls still running return soon. Idempotent; not
  // bound for pages.
  void Close();

  // Read the configuration file's certificate each time; nothing is cached.
  std::expected<NebulaCertificateDetails, std::string> GetCert() const;
  bool IsExpired() const;

  const std::filesystem::path& config() const { return config_; }

  // One diagnostic line through the controller's line sink.
  void EmitLine(std::string_view line) const;

  // Called with a peer's overlay address when the running agent's output says it lost that peer after
  // its tunnel had been up (PeerWatch), on the output watch's thread. Once this returns, the handler
  // it replaced is not running and will not be called again. Not bound for pages.
  void OnPeerLost(std::function<void(const std::string& vpnIp)> handler);

 private:
  const std::filesystem::path config_;
  // The rest of the controller's state lives here; see nebula.cpp.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orv::service
