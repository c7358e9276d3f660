// How long one agent start/stop cycle takes through the controller: GoRun until the agent reports
// itself up, then Stop until the run and the waiter have both ended. Once with the fake agent (the
// controller's own cost) and once with Debian's nebula in a network namespace of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "nebula.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the lines that mark the steps of a cycle.
class Milestones {
 public:
  explicit Milestones(std::string upLine) : upLine_(std::move(upLine)) {}
  // The benchmark thread sleeps in Wait while lines arrive, so they must come in on another
  // thread; the mutex guards the three counters between the two. The up mark may stand anywhere in
  // a line, while the end of the run must be the whole line.
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (line.find(upLine_) != std::string_view::npos) ++up_;
    if (line == "run end") ++runEnds_;
    if (line.starts_with("nebula exited ")) ++exits_;
    changed_.notify_all();
  }
  bool WaitUp(int count) {
    return Wait([&] { return up_ >= count; });
  }
  // Both marks are needed, in either order, so that the next cycle does not start while the last
  // one is still finishing.
  bool WaitEnded(int count) {
    return Wait([&] { return runEnds_ >= count && exits_ >= count; });
  }

 private:
  // Returns false when the condition still fails after 20 s. The condition is checked before
  // sleeping, so a line that came in before the call is not missed.
  template <typename Condition>
  bool Wait(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, condition);
  }
  std::string upLine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Totals since construction, never reset: cycle 3 waits for a count of 3.
  int up_ = 0, runEnds_ = 0, exits_ = 0;
};

fs::path MakeTempDir() {
  auto dir = fs::temp_directory_path() /
             ("orv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

std::string ReadText(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Indents text for a YAML block scalar. "ab\n" becomes "    ab\n    \n": the closing newline
// leaves one line of spaces, which YAML counts as blank.
std::string Indented(const std::string& pem) {
  std::string out = "    ";
  for (char c : pem) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out + "\n";
}

void Cycles(benchmark::State& state, const fs::path& agent, const fs::path& config, const std::string& upLine) {
  // Declared before the controller, so it is destroyed after it: writeLine holds a reference to
  // it.
  Milestones milestones(upLine);
  orv::service::NebulaOptions options;
  options.agent = agent;
  options.goRunWait = 0ms;
  options.writeLine = [&](std::string_view line) { milestones.Add(line); };
  orv::service::Nebula nebula(config, options);
  int cycle = 0;
  for (auto _ : state) {
    ++cycle;
    nebula.GoRun();
    if (!milestones.WaitUp(cycle)) return state.SkipWithError("the agent did not come up");
    nebula.Stop();
    if (!milestones.WaitEnded(cycle)) return state.SkipWithError("the run did not end");
  }
}

void BM_StartStopCycleFakeAgent(benchmark::State& state) {
  auto dir = MakeTempDir();
  std::ofstream(dir / "nebula.yml") << "# fake: out up\n# fake: hang\n";
  Cycles(state, CONTROLLER_BENCH_AGENT, dir / "nebula.yml", "up");
  fs::remove_all(dir);
}
// Real time, because the benchmark thread mostly sleeps and its CPU time would leave out the wait.
BENCHMARK(BM_StartStopCycleFakeAgent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartStopCycleRealAgent(benchmark::State& state) {
  auto dir = MakeTempDir();
  const std::string d = dir.string(), tool = NEBULA_CERT_TOOL;
  // The tools are chained with &&, so a status of 0 means that both the CA and the signed
  // certificate were made.
  bool made = std::system((tool + " ca -name bench -out-crt " + d + "/ca.crt -out-key " + d + "/ca.key >/dev/null && " +
                           tool + " sign -ca-crt " + d + "/ca.crt -ca-key " + d + "/ca.key -name pc -ip 10.42.0.2/24" +
                           " -out-crt " + d + "/pc.crt -out-key " + d + "/pc.key >/dev/null")
                              .c_str()) == 0;
  if (!made) {
    fs::remove_all(dir);
    return state.SkipWithError("nebula-cert failed");
  }
  std::ofstream(dir / "nebula.yml") << "pki:\n  ca: |\n"
                                    << Indented(ReadText(dir / "ca.crt")) << "  cert: |\n"
                                    << Indented(ReadText(dir / "pc.crt")) << "  key: |\n"
                                    << Indented(ReadText(dir / "pc.key"))
                                    << "listen:\n  host: 0.0.0.0\n  port: 0\ntun:\n  dev: orvbench1\n";
  // Both exec and unshare replace the running process instead of starting a child, so the agent
  // keeps the process id of the script that was started.
  std::ofstream(dir / "agent") << "#!/bin/sh\nexec unshare --net " << NEBULA_AGENT << " \"$@\"\n";
  // A file made by ofstream has no execute permission, and the script could not be started without
  // it.
  fs::permissions(dir / "agent", fs::perms::owner_all);
  Cycles(state, dir / "agent", dir / "nebula.yml", "Nebula interface is active");
  fs::remove_all(dir);
}
BENCHMARK(BM_StartStopCycleRealAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
