// The overlay agent controller: configuration download, agent start, output watch and stop. The
// certificate operations are in nebula_cert.cpp.
#include "nebula.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "download_body.h"
#include "task_pool.h"
#include "http_client.h"
#include "log.h"
#include "machine_id.h"
#include "output_watch.h"
#include "peer_watch.h"
#include "ping.h"
#include "private_files.h"
#include "process.h"
#include "utf8_path.h"
#include "work_dir.h"
#include "yaml_guard.h"

namespace orv::service {
namespace {

constexpr std::string_view kConfigPath = "/hdc/api/vnet/config/client";
constexpr std::string_view kHandshakeTimedOut = "Handshake timed out";
constexpr std::string_view kClosingText = "the program is closing";
constexpr std::chrono::milliseconds kOutputEndGrace{1000};
constexpr std::size_t kRecentAgentLines = 200;
// A configuration is a few kilobytes; the cap only keeps a hostile reply from filling memory or disk.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string ResultText(const std::expected<void, std::string>& result) { return result ? "<nil>" : result.error(); }

// Replaces `path` with `content` as a whole: written to a new file beside it, then renamed over it,
// so a failure part-way never leaves a partial configuration. The configuration holds this PC's private
// overlay key: the folder and the new file are its owner's alone from the first byte.
std::expected<void, std::string> ReplaceFile(const std::filesystem::path& path, const std::string& content) {
  namespace fs = std::filesystem;
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected("mkdir " + platform::PathToUtf8(folder.parent_path()) + ": " + error.message());
    if (auto made = platform::EnsurePrivateFolder(folder); !made) return std::unexpected(made.error());
  }
  std::random_device random;
  fs::path temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = path;
    temporary += ".tmp" + std::to_string(random());
    auto written = platform::WriteNewPrivateFile(temporary, content);
    if (!written) return std::unexpected(written.error());
    if (*written) break;
    if (attempt == 16) return std::unexpected("open " + platform::PathToUtf8(temporary) + ": file exists");
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected("rename " + platform::PathToUtf8(temporary) + " " + platform::PathToUtf8(path) + ": " +
                           error.message());
  }
  return {};
}

// What the cloud hands over must be a configuration the agent can use: a YAML mapping that holds a
// "pki" mapping, read within a fixed budget. Anything else would replace a working file with a broken
// one, or make every later reader of the file do unbounded work.
std::expected<void, std::string> CheckDownloadedConfig(const std::string& body) {
  if (body.empty()) return std::unexpected(std::string("download failed: the reply body is empty"));
  auto root = LoadBoundedYaml(body);
  if (!root) {
    if (root.error().starts_with("refused: ")) return std::unexpected("download failed: the reply was " + root.error());
    return std::unexpected("download failed: the reply is not a YAML mapping: " + root.error());
  }
  const std::string unusable = "download failed: the reply is not a configuration the agent can use: ";
  try {
    const YAML::Node& config = *root;
    if (!config.IsMap())
      return std::unexpected("download failed: the reply is not a YAML mapping: " +
                             YamlKindError(config, "the document is not a mapping"));
    if (config.size() == 0) return std::unexpected(unusable + YamlKindError(config, "the mapping is empty"));
    const YAML::Node pki = config["pki"];
    if (!pki.IsDefined()) return std::unexpected(unusable + YamlKindError(config, "it has no \"pki\""));
    if (!pki.IsMap()) return std::unexpected(unusable + YamlKindError(pki, "\"pki\" is not a mapping"));
  } catch (const std::exception& e) {
    return std::unexpected(unusable + e.what());
  }
  return {};
}

}  // namespace

nlohmann::ordered_json ToJson(const AgentExit& exit) { return {{"reason", exit.reason}, {"detail", exit.detail}}; }

// One Run's agent: what Stop, Close, the watch and the waiter share about it.
struct AgentRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The rest is guarded by the state's mutex.
  std::shared_ptr<platform::ChildProcess> process;  // set once it has started
  // Why the controller ended this run's agent, set before it does; empty while nobody has: then its
  // end is its own.
  std::string endedBecause;
  // Set while the watch reads the agent's output: stops its reads, for Close.
  std::function<void()> interruptWatch;
};

// Where the latest Run is in the agent's life. `status` is 1 exactly in kRunning.
enum class Phase { kIdle, kStarting, kRunning };

struct Nebula::State {
  NebulaOptions options;

  mutable std::mutex outputMutex;

  // Set once by Close: downloads in flight end, and none writes the configuration afterwards.
  std::atomic<bool> cancel{false};
  std::mutex fileMutex;  // one configuration write at a time, and none once closing

  std::mutex mutex;                         // guards everything below
  std::condition_variable identityChanged;  // also signalled when closing
  std::condition_variable closingChanged;
  std::condition_variable watchesChanged;
  std::optional<std::string> clientID;
  std::string token;

  // The agent's life, in one place. Only the latest Run moves `phase` (which Status reads without
  // the lock); Stop acts on its agent. `runs` are every Run whose agent, watch or waiter may still
  // be going, for Close.
  std::atomic<Phase> phase{Phase::kIdle};
  std::shared_ptr<AgentRun> latest;
  std::vector<std::weak_ptr<AgentRun>> runs;
  bool closing = false;

  AgentExit lastExit{"none", ""};
  // Called with peerMutex held, so that replacing it waits for a call in flight.
  std::mutex peerMutex;
  std::function<void(const std::string&)> peerLost;
  std::deque<std::string> recentLines;  // the agent's last lines, oldest first

  // Runs GoRun's Run and each agent's waiter; the threads end with their task. Declared last so that
  // it is destroyed first: its destructor waits for the tasks, which use everything above.
  TaskPool tasks{TaskPool::Options{.keptIdle = 0, .idleLife = std::chrono::milliseconds(0), .startThread = {}}};

  // Records why the controller is about to end `run`'s agent, unless a reason is already there.
  void MarkEnding(AgentRun& run, std::string_view reason) {
    std::lock_guard lock(mutex);
    if (run.endedBecause.empty()) run.endedBecause = reason;
  }
  void SetLastExit(AgentExit exit) {
    std::lock_guard lock(mutex);
    lastExit = std::move(exit);
  }
  void RememberAgentLine(std::string_view line) {
    std::lock_guard lock(mutex);
    if (recentLines.size() == kRecentAgentLines) recentLines.pop_front();
    recentLines.emplace_back(line);
  }

  // `run`'s agent has ended or is no longer watched: idle, unless a newer Run has claimed the start.
  void SetIdle(const AgentRun& run) {
    std::lock_guard lock(mutex);
    if (latest.get() == &run && phase.load() == Phase::kRunning) phase.store(Phase::kIdle);
  }

  // Whether a watch still reads an agent's output (with the lock held).
  bool WatchesRunning() {
    return std::ranges::any_of(runs, [](const auto& weak) {
      auto run = weak.lock();
      return run && run->interruptWatch;
    });
  }
};

Nebula::Nebula(std::filesystem::path config, NebulaOptions options)
    : config_(std::move(config)), state_(std::make_unique<State>()) {
  if (options.agent.empty()) options.agent = BundledAgentPath();
  if (options.cloudOrigin.empty()) options.cloudOrigin = ORVANTIS_CLOUD_ORIGIN;
  if (!options.writeLine) options.writeLine = log::Line;
  if (!options.readMachineId) options.readMachineId = platform::ReadMachineId;
  state_->options = std::move(options);
}

Nebula::~Nebula() {
  Close();
  // The state's destruction then waits for the controller's tasks (its task pool goes first).
}

void Nebula::Close() {
  auto& s = *state_;
  std::vector<std::shared_ptr<platform::ChildProcess>> running;
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    s.cancel.store(true);
    if (s.latest && s.latest->endedBecause.empty()) s.latest->endedBecause = "stopped";
    for (auto& weak : s.runs) {
      auto run = weak.lock();
      if (!run || !run->process) continue;
      if (run->endedBecause.empty()) run->endedBecause = "stopped";
      running.push_back(run->process);
    }
    s.identityChanged.notify_all();
    s.closingChanged.notify_all();
  }
  for (auto& process : running) (void)process->Kill();
  {
    // A download that is writing the file finishes first; later ones see `closing`.
    std::lock_guard fileLock(s.fileMutex);
  }
  // The agents' ends close their output pipes, and the watches end. A pipe still open after the
  // grace is held by a process outside the agent's tree: stop reading it.
  std::unique_lock lock(s.mutex);
  if (!s.watchesChanged.wait_for(lock, s.options.closeGrace, [&] { return !s.WatchesRunning(); })) {
    for (auto& weak : s.runs)
      if (auto run = weak.lock(); run && run->interruptWatch) run->interruptWatch();
  }
}

void Nebula::EmitLine(std::string_view line) const {
  std::lock_guard lock(state_->outputMutex);
  state_->options.writeLine(line);
}

void Nebula::Start() {
  auto id = state_->options.readMachineId();
  if (!id) {
    log::StartupProblem("cannot read the machine identity: " + id.error());
    // Other threads are running: leave at once, without destructors, as the start-up failure it is.
    std::_Exit(1);
  }
  std::lock_guard lock(state_->mutex);
  state_->clientID = std::move(*id);
  state_->identityChanged.notify_all();
}

void Nebula::SetToken(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->token = std::move(token);
}

std::expected<void, std::string> Nebula::DownloadConfig(std::string deviceType, std::string deviceID) {
  auto& s = *state_;
  std::string clientID, token;
  {
    // The start-up hook reads the identity while the first page loads; a download may come first.
    std::unique_lock lock(s.mutex);
    if (!s.identityChanged.wait_for(lock, s.options.identityWait, [&] { return s.clientID.has_value() || s.closing; }))
      return std::unexpected("the machine identity is not available yet");
    if (s.closing) return std::unexpected(std::string(kClosingText));
    clientID = *s.clientID;
    token = s.token;
  }
  platform::HttpRequest request;
  request.url = s.options.cloudOrigin + std::string(kConfigPath);
  request.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  request.body = EncodeDownloadBody(deviceType, deviceID, clientID);
  request.timeout = s.options.downloadTimeout;
  request.maxBodyBytes = kMaxConfigBytes;
  request.cancel = &s.cancel;
  auto response = platform::HttpPost(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return std::unexpected("download failed: Unexpected status code " + std::to_string(response->status));
  if (auto usable = CheckDownloadedConfig(response->body); !usable) return usable;
  std::lock_guard fileLock(s.fileMutex);
  if (s.cancel.load()) return std::unexpected(std::string(kClosingText));
  return ReplaceFile(config_, response->body);
}

void Nebula::GoRun() {
  if (!state_->tasks.Run([this] { Run(); })) EmitLine("Error starting command: cannot create a thread");
  // The fixed wait, cut short only when the program closes.
  std::unique_lock lock(state_->mutex);
  state_->closingChanged.wait_for(lock, state_->options.goRunWait, [&] { return state_->closing; });
}

void Nebula::Run() {
  auto& s = *state_;
  auto run = std::make_shared<AgentRun>();
  run->program = s.options.agent;
  run->args = {"-config", platform::PathToUtf8(config_)};
  {
    // The test and the claim are one step: of two Runs arriving together only one starts an agent.
    std::lock_guard lock(s.mutex);
    if (s.closing || s.phase.load() != Phase::kIdle) return;
    s.phase.store(Phase::kStarting);
    s.latest = run;
  }
  auto abandonStart = [&] {
    std::lock_guard lock(s.mutex);
    s.phase.store(Phase::kIdle);
  };

  auto stdoutPipe = platform::CreateOutputPipe();
  if (!stdoutPipe) {
    EmitLine("Error creating StdoutPipe: " + stdoutPipe.error());
    s.SetLastExit({"failed", "Error creating StdoutPipe: " + stdoutPipe.error()});
    return abandonStart();
  }
  auto stderrPipe = platform::CreateOutputPipe();
  if (!stderrPipe) {
    EmitLine("Error creating StderrPipe: " + stderrPipe.error());
    s.SetLastExit({"failed", "Error creating StderrPipe: " + stderrPipe.error()});
    return abandonStart();
  }

  EmitLine("start nebula");
  platform::ProcessSpec launch{run->program, run->args, std::move(stdoutPipe->writer), std::move(stderrPipe->writer),
                               true};
  // Nothing the agent starts may outlive it, also a daemon that left its process group.
  launch.endDescendants = true;
  auto started = platform::ChildProcess::Start(std::move(launch));
  if (!started) {
    EmitLine("Error starting command: " + started.error());
    s.SetLastExit({"failed", "Error starting command: " + started.error()});
    return abandonStart();
  }
  auto process = std::make_shared<platform::ChildProcess>(std::move(*started));

  // Output watch: standard output's lines, then standard error's. Standard error is drained
  // meanwhile so that an agent writing much to it never blocks on a full pipe.
  PipeDrain stderrDrain(std::move(stderrPipe->reader), s.options.stderrHoldLimit);
  auto& stdoutReader = stdoutPipe->reader;
  {
    std::lock_guard lock(s.mutex);
    run->process = process;
    run->interruptWatch = [&] {
      stdoutReader.Interrupt();
      stderrDrain.Interrupt();
    };
    std::erase_if(s.runs, [](const auto& weak) { return weak.expired(); });
    s.runs.push_back(run);
    s.phase.store(Phase::kRunning);
    if (s.closing) {  // the controller is going away
      run->endedBecause = "stopped";
      (void)process->Kill();
      run->interruptWatch();
    }
  }
  // Whatever happens below, this run ends idle and Close no longer reaches its readers.
  struct RunEnd {
    State& s;
    AgentRun& run;
    ~RunEnd() {
      s.SetIdle(run);
      std::lock_guard lock(s.mutex);
      run.interruptWatch = nullptr;
      s.watchesChanged.notify_all();
    }
  } runEnd{s, *run};

  auto waiter = [this, process, run] {
    EmitLine("wait nebula");
    auto exit = process->Wait();
    state_->SetIdle(*run);
    const std::string result = !exit ? exit.error() : exit->Success() ? "<nil>" : exit->text;
    EmitLine("nebula exited " + result);
    std::string reason;
    {
      std::lock_guard lock(state_->mutex);
      reason = run->endedBecause;
    }
    // An agent that ends by itself on an expired certificate (it refuses one at start) ended for the
    // same reason as one the watch ends: the user needs a new certificate.
    // (Read quietly: an unreadable certificate is no news here, and IsExpired would log it.)
    if (reason.empty()) {
      const auto details = ReadCertificateFile(config_);
      if (details && IsOutsideValidity(*details, std::chrono::system_clock::now())) reason = "expired";
    }
    state_->SetLastExit(reason.empty() ? AgentExit{"exited", exit ? exit->text : exit.error()}
                                       : AgentExit{reason, result == "<nil>" ? "" : result});
  };
  const bool waiterStarted = s.tasks.Run(waiter).has_value();

  LineReader stdoutLines([&](std::span<char> buffer) { return stdoutReader.Read(buffer); });
  LineReader stderrLines([&](std::span<char> buffer) { return stderrDrain.Read(buffer); });

  std::string readError;
  bool stopped = false;  // the watch has ended the agent itself
  PeerWatch peers;
  for (LineReader* lines : {&stdoutLines, &stderrLines}) {
    while (!stopped) {
      auto line = lines->Next();
      if (!line) {
        readError = line.error();
        stopped = true;
      } else if (!*line) {
        break;
      } else {
        EmitLine(**line);
        s.RememberAgentLine(**line);
        if (auto lost = peers.Read(**line)) {
          std::lock_guard lock(s.peerMutex);
          if (s.peerLost) s.peerLost(*lost);
        }
        if ((*line)->find(kHandshakeTimedOut) != std::string::npos && IsExpired()) {
          EmitLine("nebula cert is expired");
          s.MarkEnding(*run, "expired");
          if (auto killed = process->Kill(); !killed) EmitLine("kill nebula error: " + killed.error());
          stopped = true;
        }
      }
    }
    if (stopped) break;
  }
  if (!readError.empty()) {
    EmitLine("Error reading Stdout: " + readError);
    // Nobody watches the agent any more and status turns 0, which would let a second one start.
    s.MarkEnding(*run, "output");
    EmitLine("kill nebula after read error: " + ResultText(process->Kill()));
  } else if (!stopped && !process->HasEnded(kOutputEndGrace)) {
    // Both outputs closed but the agent runs on: status turns 0 below, and a second agent could
    // start beside it; nor could its handshakes be watched any more. (An agent that is ending closes
    // its outputs a moment before it has ended: the grace.)
    s.MarkEnding(*run, "output");
    EmitLine("kill nebula after its output ended: " + ResultText(process->Kill()));
  }
  EmitLine("run end");
  s.SetIdle(*run);

  stderrDrain.WaitForEnd();  // the pipe's end, which the agent's end brings (or Close's interrupt)
  stdoutReader.Close();
  if (!waiterStarted) waiter();
}

void Nebula::Stop() {
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(state_->mutex);
    const auto& latest = state_->latest;
    if (!latest || !latest->process) return;
    process = latest->process;
    if (latest->endedBecause.empty()) latest->endedBecause = "stopped";
  }
  EmitLine("stop kill " + ResultText(process->Kill()));
}

void Nebula::OnPeerLost(std::function<void(const std::string& vpnIp)> handler) {
  std::lock_guard lock(state_->peerMutex);
  state_->peerLost = std::move(handler);
}

AgentExit Nebula::LastExit() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastExit;
}

std::vector<std::string> Nebula::RecentAgentLines() const {
  std::lock_guard lock(state_->mutex);
  return {state_->recentLines.begin(), state_->recentLines.end()};
}

std::string Nebula::Token() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

std::int32_t Nebula::Status() const { return state_->phase.load() == Phase::kRunning ? 1 : 0; }

bool Nebula::Ping(std::string target) {
  platform::PingOptions options;
  options.cancel = &state_->cancel;
  return platform::Ping(target, options);
}

}  // namespace orv::service
