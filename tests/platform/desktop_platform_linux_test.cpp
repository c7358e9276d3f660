// The Linux desktop facilities: the shell opener, ending stale agents and the adapter list.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapters.h"
#include "env.h"
#include "process.h"
#include "shell_open.h"
#include "stale_agents.h"
#include "test_support.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("orv-h6-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) for a file that a background process writes.
bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // let the writer finish its line
  return fs::exists(file);
}

// Sets PATH to `dir` alone for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const fs::path& dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A stand-in opener: records each argument it was given on a line of its own, then its count.
void WriteStubOpener(const fs::path& dir, const std::string& name, const fs::path& record) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\n"
                        << "echo \"count=$#\" >> '" << record.string() << ".tmp'\n"
                        << "/bin/mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
}

struct OpenCase {
  std::string path;
  std::string expected;  // the one argument the opener receives
};

// What a path would create if a shell ever ran it.
const fs::path kMarker = "/tmp/orv-h6-pwned";

class ShellOpenTest : public testing::TestWithParam<OpenCase> {};

TEST_P(ShellOpenTest, StartsOnlyTheOpenerWithThePathAsOneArgument) {
  const fs::path dir = FreshDir("open");
  const fs::path record = dir / "args.txt";
  fs::remove(kMarker);
  WriteStubOpener(dir, "xdg-open", record);
  ScopedPath path(dir);

  ASSERT_TRUE(ShellOpen(GetParam().path).has_value());
  ASSERT_TRUE(WaitForFile(record));
  EXPECT_EQ(ReadFile(record), GetParam().expected + "\ncount=1\n");
  // Nothing that the hostile paths ask a shell to do has happened.
  EXPECT_FALSE(fs::exists(kMarker));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ShellOpenTest,
    testing::Values(OpenCase{"\\\\10.1.2.3", "smb://10.1.2.3/"},
                    OpenCase{"\\\\10.1.2.3\\share", "smb://10.1.2.3/share"},
                    OpenCase{"\\\\nas\\My Share\\a#b?c%", "smb://nas/My%20Share/a%23b%3Fc%25"},
                    OpenCase{"\\\\nas\\照片", "smb://nas/%E7%85%A7%E7%89%87"},
                    OpenCase{"\\\\nas\\x; touch /tmp/orv-h6-pwned", "smb://nas/x;%20touch%20/tmp/orv-h6-pwned"},
                    OpenCase{"\\\\nas\\$(touch /tmp/orv-h6-pwned)`touch /tmp/orv-h6-pwned`",
                             "smb://nas/$(touch%20/tmp/orv-h6-pwned)%60touch%20/tmp/orv-h6-pwned%60"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return "case" + std::to_string(info.index); });

TEST(ShellOpen, FallsBackToGioWithTheOptionsEnded) {
  const fs::path dir = FreshDir("gio");
  const fs::path record = dir / "args.txt";
  WriteStubOpener(dir, "gio", record);
  ScopedPath path(dir);

  ASSERT_TRUE(ShellOpen("\\\\nas").has_value());
  ASSERT_TRUE(WaitForFile(record));
  EXPECT_EQ(ReadFile(record), "open\n--\nsmb://nas/\ncount=3\n");
  fs::remove_all(dir);
}

TEST(ShellOpen, HandsOverNothingButANetworkPath) {
  // Local files, scripts, URIs and options would be run or opened with the program's rights.
  const fs::path dir = FreshDir("refused");
  const fs::path record = dir / "args.txt";
  WriteStubOpener(dir, "xdg-open", record);
  WriteStubOpener(dir, "gio", record);
  ScopedPath path(dir);
  for (const char* hostile : {"/tmp/x.sh", "file:///etc/passwd", "-h", "smb://nas/share", "", "\\"}) {
    SCOPED_TRACE(hostile);
    EXPECT_FALSE(ShellOpen(hostile).has_value() && std::string(hostile) != "\\\\");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
  fs::remove_all(dir);
}

TEST(ShellOpen, FailsWhenNoOpenerCanBeStarted) {
  const fs::path dir = FreshDir("none");
  ScopedPath path(dir);
  const auto opened = ShellOpen("\\\\nas");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("xdg-open"), std::string::npos);
  fs::remove_all(dir);
}

ChildProcess StartSleeper(const fs::path& program) {
  ProcessSpec launch;
  launch.program = program;
  launch.args = {"30"};
  auto child = ChildProcess::Start(std::move(launch));
  EXPECT_TRUE(child.has_value()) << child.error();
  return std::move(*child);
}

TEST(EndStaleAgents, EndsOnlyProcessesRunningTheBundledAgent) {
  // A copy of `sleep` placed where the bundled agent lies, and the same program elsewhere.
  const fs::path dir = FreshDir("agents");
  const fs::path agent = dir / "nebula" / "nebula";
  const fs::path other = dir / "other" / "nebula";
  fs::create_directories(agent.parent_path());
  fs::create_directories(other.parent_path());
  fs::copy_file("/bin/sleep", agent);
  fs::copy_file("/bin/sleep", other);

  ChildProcess stale1 = StartSleeper(agent);
  ChildProcess stale2 = StartSleeper(agent);
  ChildProcess elsewhere = StartSleeper(other);
  ChildProcess system = StartSleeper("/bin/sleep");

  const auto ended = EndStaleAgents(agent);
  ASSERT_TRUE(ended.has_value()) << ended.error();

  for (ChildProcess* child : {&stale1, &stale2}) {
    const auto status = child->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
  for (ChildProcess* child : {&elsewhere, &system}) {
    EXPECT_EQ(kill(static_cast<pid_t>(child->Id()), 0), 0) << "a process that is not the agent was ended";
    ASSERT_TRUE(child->Kill().has_value());
    EXPECT_EQ(child->Wait()->signal, SIGKILL);
  }
  fs::remove_all(dir);
}

TEST(EndStaleAgents, AfterACrashFindsTheAgentAndItsKeeperEndsTheRest) {
  // When this program dies, its agent runs on under its keeper, as before keepers, until the next
  // start ends stale agents. The agent is still found by its executable, and its end makes the keeper
  // end what else the agent started (here a daemon) and leave by itself.
  const fs::path dir = FreshDir("crash");
  const fs::path agent = dir / "nebula" / "nebula";
  fs::create_directories(agent.parent_path());
  fs::copy_file("/bin/sh", agent);

  // The orphaned keeper comes to this process, which can then collect it and read its status.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  } reset;

  auto output = CreateOutputPipe();
  ASSERT_TRUE(output);
  auto host = ChildProcess::Start({ExecutablePath().parent_path() / "crashing_host",
                                   {agent.string(), "-c", "setsid sleep 60 & echo daemon $!; wait"},
                                   std::move(output->writer),
                                   {},
                                   true});
  ASSERT_TRUE(host) << host.error();
  long keeper = -1, daemon = -1;
  for (int line = 0; line < 2; ++line) {
    std::string text;
    char byte;
    for (auto n = output->reader.Read(std::span(&byte, 1)); n && *n == 1 && byte != '\n';
         n = output->reader.Read(std::span(&byte, 1)))
      text += byte;
    std::istringstream fields(text);
    std::string name;
    long pid = -1;
    fields >> name >> pid;
    (name == "keeper" ? keeper : daemon) = pid;
  }
  ASSERT_GT(keeper, 0);
  ASSERT_GT(daemon, 0);
  const auto crashed = host->Wait();
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->signal, SIGKILL);

  // The agent is the keeper's one child and runs on.
  const std::string keeperTask = "/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper);
  const long running = std::atol(ReadFile(keeperTask + "/children").c_str());
  ASSERT_GT(running, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running) + "/exe"), fs::canonical(agent));

  const auto ended = EndStaleAgents(agent);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  int status = 0;
  ASSERT_TRUE(test::Eventually([&] { return waitpid(static_cast<pid_t>(keeper), &status, WNOHANG) == keeper; }));
  // The keeper ends as its agent did.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(running)));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(daemon)));  // ended and collected by the keeper
  char byte;
  const auto rest = output->reader.Read(std::span(&byte, 1));
  EXPECT_TRUE(rest && *rest == 0);  // nobody holds the output any more
  fs::remove_all(dir);
}

TEST(EndStaleAgents, ReportsWhenNothingRuns) {
  const fs::path dir = FreshDir("noagent");
  const auto ended = EndStaleAgents(dir / "nebula" / "nebula");
  ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().find("no process runs"), std::string::npos);
  fs::remove_all(dir);
}

TEST(ListAdapters, ListsTheLoopbackAdapterWithItsAddress) {
  const auto adapters = ListAdapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error();
  const auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->mac.empty());  // all zeros is no hardware address
  const AdapterAddress expected{AdapterAddress::Family::kIPv4, {127, 0, 0, 1}, true};
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(), [&](const AdapterAddress& a) {
    return a.family == expected.family && a.bytes == expected.bytes && a.unicast;
  }));
}

}  // namespace
}  // namespace orv::platform
