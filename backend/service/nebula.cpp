// The overlay agent controller: configuration download, agent start, output watch and stop. The
// certificate operations are in nebula_cert.cpp.
#include "nebula.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "download_body.h"
#include "http_client.h"
#include "machine_id.h"
#include "output_watch.h"
#include "ping.h"
#include "process.h"
#include "utf8_path.h"
#include "work_dir.h"

namespace orv::service {
namespace {

constexpr std::string_view kConfigPath = "/hdc/api/vnet/config/client";
constexpr std::string_view kHandshakeTimedOut = "Handshake timed out";

std::string ResultText(const std::expected<void, std::string>& result) {
  return result ? "<nil>" : result.error();
}

void WriteStdout(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "2006/01/02 15:04:05 " in local time: the prefix of start-up problems on standard error.
std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (const std::tm* converted = std::localtime(&now)) local = *converted;
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

// Replaces `path` with `content` as a whole: written to a new file beside it, then renamed over it,
// so a failure part-way never leaves a partial configuration.
std::expected<void, std::string> ReplaceFile(const std::filesystem::path& path, const std::string& content) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, error);
    if (error) return std::unexpected("mkdir " + platform::PathToUtf8(folder) + ": " + error.message());
  }
  std::random_device random;
  fs::path temporary = path;
  temporary += ".tmp" + std::to_string(random());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected("open " + platform::PathToUtf8(temporary) + ": cannot create the file");
    // The configuration holds this PC's private overlay key: readable by its owner only.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.flush();
    if (!file) {
      file.close();
      fs::remove(temporary, error);
      return std::unexpected("write " + platform::PathToUtf8(temporary) + ": write failed");
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected("rename " + platform::PathToUtf8(temporary) + " " + platform::PathToUtf8(path) + ": " +
                           error.message());
  }
  return {};
}

}  // namespace

// The agent command of one Run; `process` is set once it has started.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::shared_ptr<platform::ChildProcess> process;
};

struct Nebula::State {
  NebulaOptions options;
  std::atomic<std::int32_t> status{0};

  mutable std::mutex outputMutex;

  std::mutex mutex;  // guards everything below
  std::condition_variable identityChanged;
  std::optional<std::string> clientID;
  std::string token;
  bool starting = false;        // a Run has claimed the start and is making the process
  std::uint64_t currentRun = 0; // only the latest Run may set status back to 0
  std::shared_ptr<Command> cmd;
  std::vector<std::weak_ptr<platform::ChildProcess>> agents;  // started and maybe still running
  bool closing = false;

  // The controller's own threads (GoRun's and the waiters); finished ones are joined on the next
  // spawn and all of them on destruction.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;

  // Sets status to 0 unless a newer Run has claimed the start since `run`.
  void SetIdle(std::uint64_t run) {
    std::lock_guard lock(mutex);
    if (run == currentRun) status.store(0);
  }

  // Runs `work` on a thread of its own; false when no thread could be made.
  bool Spawn(std::function<void()> work) {
    std::list<Worker> finished;
    std::lock_guard lock(mutex);
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers, it);
      it = next;
    }
    for (auto& worker : finished) worker.thread.join();  // already at their very end
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers.push_back({std::thread([work = std::move(work), done] {
                           work();
                           done->store(true);
                         }),
                         done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
};

Nebula::Nebula(std::filesystem::path config, NebulaOptions options)
    : config_(std::move(config)), state_(std::make_unique<State>()) {
  if (options.agent.empty()) options.agent = BundledAgentPath();
  if (options.cloudOrigin.empty()) options.cloudOrigin = ORVANTIS_CLOUD_ORIGIN;
  if (!options.writeLine) options.writeLine = WriteStdout;
  if (!options.readMachineId) options.readMachineId = platform::ReadMachineId;
  state_->options = std::move(options);
}

Nebula::~Nebula() {
  std::vector<std::shared_ptr<platform::ChildProcess>> running;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    for (auto& agent : state_->agents)
      if (auto process = agent.lock()) running.push_back(std::move(process));
  }
  for (auto& process : running) (void)process->Kill();
  for (;;) {
    std::list<State::Worker> workers;
    {
      std::lock_guard lock(state_->mutex);
      workers.swap(state_->workers);
    }
    if (workers.empty()) break;
    for (auto& worker : workers) worker.thread.join();
  }
}

void Nebula::EmitLine(std::string_view line) const {
  std::lock_guard lock(state_->outputMutex);
  state_->options.writeLine(line);
}

void Nebula::Start() {
  auto id = state_->options.readMachineId();
  if (!id) {
    std::string line = LocalTimestamp() + "cannot read the machine identity: " + id.error() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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
    if (!s.identityChanged.wait_for(lock, s.options.identityWait, [&] { return s.clientID.has_value(); }))
      return std::unexpected("the machine identity is not available yet");
    clientID = *s.clientID;
    token = s.token;
  }
  platform::HttpRequest request;
  request.url = s.options.cloudOrigin + std::string(kConfigPath);
  request.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  request.body = EncodeDownloadBody(deviceType, deviceID, clientID);
  request.timeout = s.options.downloadTimeout;
  auto response = platform::HttpPost(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return std::unexpected("download failed: Unexpected status code " + std::to_string(response->status));
  return ReplaceFile(config_, response->body);
}

void Nebula::GoRun() {
  if (!state_->Spawn([this] { Run(); })) EmitLine("Error starting command: cannot create a thread");
  std::this_thread::sleep_for(state_->options.goRunWait);
}

void Nebula::Run() {
  auto& s = *state_;
  auto command = std::make_shared<Command>();
  command->program = s.options.agent;
  command->args = {"-config", platform::PathToUtf8(config_)};
  std::uint64_t run;
  {
    // The test and the claim are one step: of two Runs arriving together only one starts an agent.
    std::lock_guard lock(s.mutex);
    if (s.closing || s.starting || s.status.load() == 1) return;
    s.starting = true;
    run = ++s.currentRun;
    s.cmd = command;
  }
  auto abandonStart = [&] {
    std::lock_guard lock(s.mutex);
    s.starting = false;
  };

  auto stdoutPipe = platform::CreateOutputPipe();
  if (!stdoutPipe) {
    EmitLine("Error creating StdoutPipe: " + stdoutPipe.error());
    return abandonStart();
  }
  auto stderrPipe = platform::CreateOutputPipe();
  if (!stderrPipe) {
    EmitLine("Error creating StderrPipe: " + stderrPipe.error());
    return abandonStart();
  }

  EmitLine("start nebula");
  platform::ProcessSpec launch{command->program, command->args, std::move(stdoutPipe->writer),
                             std::move(stderrPipe->writer), true};
  auto started = platform::ChildProcess::Start(std::move(launch));
  if (!started) {
    EmitLine("Error starting command: " + started.error());
    return abandonStart();
  }
  auto process = std::make_shared<platform::ChildProcess>(std::move(*started));
  {
    std::lock_guard lock(s.mutex);
    s.starting = false;
    command->process = process;
    std::erase_if(s.agents, [](const auto& agent) { return agent.expired(); });
    s.agents.push_back(process);
    s.status.store(1);
    if (s.closing) (void)process->Kill();  // the controller is going away
  }
  // Whatever happens below, this run ends idle.
  struct IdleAtEnd {
    State& s;
    std::uint64_t run;
    ~IdleAtEnd() { s.SetIdle(run); }
  } idleAtEnd{s, run};

  auto waiter = [this, process, run] {
    EmitLine("wait nebula");
    auto exit = process->Wait();
    state_->SetIdle(run);
    EmitLine("nebula exited " + (!exit ? exit.error() : exit->Success() ? "<nil>" : exit->text));
  };
  bool waiterStarted = s.Spawn(waiter);

  // Output watch: standard output's lines, then standard error's. Standard error is drained
  // meanwhile so that an agent writing much to it never blocks on a full pipe.
  std::optional<PipeDrain> stderrDrain;
  stderrDrain.emplace(std::move(stderrPipe->reader), s.options.stderrHoldLimit);
  auto& stdoutReader = stdoutPipe->reader;
  LineReader stdoutLines([&](std::span<char> buffer) { return stdoutReader.Read(buffer); });
  LineReader stderrLines([&](std::span<char> buffer) { return stderrDrain->Read(buffer); });

  std::string readError;
  bool stopped = false;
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
        if ((*line)->find(kHandshakeTimedOut) != std::string::npos && IsExpired()) {
          EmitLine("nebula cert is expired");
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
    EmitLine("kill nebula after read error: " + ResultText(process->Kill()));
  }
  EmitLine("run end");
  s.SetIdle(run);

  stdoutReader.Close();
  stderrDrain.reset();  // waits for the pipe's end, which the agent's end brings
  if (!waiterStarted) waiter();
}

void Nebula::Stop() {
  std::shared_ptr<platform::ChildProcess> process;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cmd) process = state_->cmd->process;
  }
  if (!process) return;
  EmitLine("stop kill " + ResultText(process->Kill()));
}

std::int32_t Nebula::Status() const { return state_->status.load(); }

bool Nebula::Ping(std::string target) { return platform::Ping(target); }

}  // namespace orv::service
