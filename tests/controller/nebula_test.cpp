// The controller's agent life cycle against the fake agent: start, output watch, exit, stop, the
// single-agent rule under concurrent calls, and what a long series of runs leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include "win_test_support.h"  // ImportHook
#include "win_util.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <barrier>
#include <future>
#include <thread>

#include "fake_agent_path.h"
#include "nebula.h"
#include "nebula_pki.h"
#include "test_support.h"
#include "utf8_path.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;
using test::CountChildren;
using test::Eventually;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// How an ended agent's exit reads on each platform. Windows has no signals: TerminateProcess ends the
// agent with exit code 1, and a crash ends it with the exception's code as its exit code.
#ifdef _WIN32
const std::string kKilledExit = "nebula exited exit status 1";
const std::string kCrashedExit = "nebula exited exit status " + std::to_string(EXCEPTION_ACCESS_VIOLATION);
#else
const std::string kKilledExit = "nebula exited signal: killed";
const std::string kCrashedExit = "nebula exited signal: segmentation fault";
#endif

class NebulaTest : public ::testing::Test {
 protected:
  NebulaTest() { std::filesystem::create_directories(config_.parent_path()); }

  NebulaOptions Options() {
    NebulaOptions options;
    options.agent = test::FakeAgent();
    options.goRunWait = 20ms;
    options.writeLine = log_.Sink();
    options.readMachineId = [] { return std::expected<std::string, std::string>("machine-1"); };
    return options;
  }

  // The fake agent's script, followed by `yaml` (for instance a certificate).
  void Script(const std::vector<std::string>& verbs, const std::string& yaml = "") {
    std::string text;
    for (const auto& verb : verbs) text += "# fake: " + verb + "\n";
    test::WriteFile(config_, text + yaml);
  }

  // The lines of the watch itself, without the waiter's two lines (their place among the others is
  // up to the scheduler).
  std::vector<std::string> WatchLines() const {
    std::vector<std::string> lines;
    for (auto& line : log_.Lines())
      if (line != "wait nebula" && !line.starts_with("nebula exited ")) lines.push_back(line);
    return lines;
  }

  // Waits until the controller has no agent and all its runs have ended.
  void WaitIdle(Nebula& nebula) {
    ASSERT_TRUE(Eventually([&] { return nebula.Status() == 0 && CountChildren().running == 0; }));
    ASSERT_TRUE(Eventually([&] {
      return log_.Count("run end") == log_.Count("wait nebula") &&
             log_.Count("wait nebula") == static_cast<int>(std::ranges::count_if(
                                              log_.Lines(), [](auto& l) { return l.starts_with("nebula exited "); }));
    }));
  }

  // What Run writes when the pipe numbered `failing` (1 for the agent's standard output, 2 for its
  // standard error) cannot be made, followed by "status " and the status afterwards.
  std::vector<std::string> LinesWithFailingPipe(int failing);

  test::TempDir dir_;
  // A blank (the argument needs quoting on Windows) and letters outside ASCII on the way.
  std::filesystem::path config_ = dir_ / "配置 config" / "nebula.yml";
  test::LineLog log_;
};

struct OutputCase {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> echoed;
  std::string exitLine;
};

TEST_F(NebulaTest, EchoesStandardOutputThenStandardErrorAndReportsTheExit) {
  const OutputCase cases[] = {
      {"line ends LF, CR LF and none",
       {"out alpha", "outcr beta", "err gamma", "outraw delta", "exit 3"},
       {"alpha", "beta", "delta", "gamma"},
       "nebula exited exit status 3"},
      {"exit code 0 reads <nil>", {"out only", "exit 0"}, {"only"}, "nebula exited <nil>"},
      {"a crash is named", {"err before", "crash"}, {"before"}, kCrashedExit},
      {"empty lines and a last line without end on each stream",
       {"out ", "outraw half", "errraw tail", "exit 1"},
       {"", "half", "tail"},
       "nebula exited exit status 1"},
      {"standard error written first still comes second",
       {"err written-first", "sleep 50", "out written-second", "exit 0"},
       {"written-second", "written-first"},
       "nebula exited <nil>"},
      {"standard output closed early, standard error goes on",
       {"out o1", "closeout", "sleep 30", "err e1", "exit 0"},
       {"o1", "e1"},
       "nebula exited <nil>"},
      {"CR alone is kept inside a line", {"out a\rb", "exit 0"}, {"a\rb"}, "nebula exited <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Script(c.script);
    Nebula nebula(config_, Options());
    nebula.Run();  // returns when the output has ended
    std::vector<std::string> expected = {"start nebula"};
    expected.insert(expected.end(), c.echoed.begin(), c.echoed.end());
    expected.push_back("run end");
    EXPECT_THAT(WatchLines(), ElementsAreArray(expected));
    EXPECT_TRUE(log_.WaitFor(c.exitLine));
    EXPECT_TRUE(log_.WaitFor("wait nebula"));
    EXPECT_EQ(nebula.Status(), 0);
  }
}

TEST_F(NebulaTest, StatusIsOneWhileTheAgentRunsAndZeroAfterItExits) {
  Script({"out up", "sleep 300", "exit 4"});
  Nebula nebula(config_, Options());
  std::thread run([&] { nebula.Run(); });
  ASSERT_TRUE(log_.WaitFor("up"));
  EXPECT_EQ(nebula.Status(), 1);
  run.join();
  EXPECT_TRUE(log_.WaitFor("nebula exited exit status 4"));
  EXPECT_EQ(nebula.Status(), 0);
}

TEST_F(NebulaTest, ChattyStandardErrorNeverBlocksTheAgent) {
  // 1 MB is far past a pipe's capacity: without draining, the agent would block before "done" and
  // the watch would wait for standard output for ever.
  Script({"flooderr 1048500", "out done", "exit 0"});
  Nebula nebula(config_, Options());
  nebula.Run();
  auto lines = WatchLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "done");
  EXPECT_EQ(std::ranges::count(lines, std::string(99, 'x')), 10485);
  EXPECT_EQ(lines.back(), "run end");
}

TEST_F(NebulaTest, StandardErrorPastTheHoldLimitIsReplacedByANote) {
  Script({"flooderr 1048500", "out done", "exit 0"});
  auto options = Options();
  options.stderrHoldLimit = 64 * 1024;
  Nebula nebula(config_, options);
  nebula.Run();
  std::size_t dropped = 0, echoedBytes = 0, notes = 0;
  const std::string noteEnd = " bytes of standard error dropped: buffer full]";
  for (const auto& line : WatchLines()) {
    if (line.starts_with("[") && line.ends_with(noteEnd)) {
      dropped += std::stoul(line.substr(1, line.size() - 1 - noteEnd.size()));
      ++notes;
    }
    if (!line.empty() && line.find_first_not_of('x') == std::string::npos) echoedBytes += line.size() + 1;
  }
  EXPECT_GT(dropped, 1048500u - 2 * 65536);
  // Every byte is either echoed or counted. The reader may catch up between floods, so there can be
  // several notes, and each line a drop cuts short gains one line end.
  ASSERT_GE(notes, 1u);
  EXPECT_GE(echoedBytes + dropped, 1048500u);
  EXPECT_LE(echoedBytes + dropped, 1048500u + notes);
}

TEST_F(NebulaTest, AnOverlongLineEndsTheWatchAndTheAgent) {
  Script({"out first", "longout 70000", "hang"});
  Nebula nebula(config_, Options());
  nebula.Run();
  EXPECT_THAT(WatchLines(), ElementsAreArray(std::vector<std::string>{
                                "start nebula", "first", "Error reading Stdout: line longer than 65536 bytes",
                                "kill nebula after read error: <nil>", "run end"}));
  EXPECT_TRUE(log_.WaitFor(kKilledExit));
  WaitIdle(nebula);
}

TEST_F(NebulaTest, MissingAgentIsReportedAndGoRunStillReturns) {
  auto options = Options();
  options.agent = dir_ / "nebula" / platform::ExecutableFileName("nebula");
#ifdef _WIN32
  const std::string notFound = platform::win::ErrorText(ERROR_PATH_NOT_FOUND);
#else
  const std::string notFound = "No such file or directory";
#endif
  Nebula nebula(config_, options);
  auto before = std::chrono::steady_clock::now();
  nebula.GoRun();
  EXPECT_GE(std::chrono::steady_clock::now() - before, options.goRunWait);
  ASSERT_TRUE(Eventually([&] { return log_.Lines().size() == 2; }));
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray(std::vector<std::string>{
                  "start nebula", "Error starting command: " + platform::PathToUtf8(options.agent) + ": " + notFound}));
  EXPECT_EQ(nebula.Status(), 0);
  // The last command never got a process: Stop has nothing to act on.
  nebula.Stop();
  EXPECT_EQ(log_.Lines().size(), 2u);
}

#ifdef _WIN32
// CreatePipe of this executable, replaced for a test: the pipe numbered `failingPipe` of those asked
// for cannot be made.
std::atomic<int> pipesAskedFor{0}, failingPipe{0};
decltype(&CreatePipe) realCreatePipe = nullptr;
BOOL WINAPI CreatePipeThatMayFail(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  if (++pipesAskedFor == failingPipe) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  return realCreatePipe(read, write, attributes, size);
}

std::vector<std::string> NebulaTest::LinesWithFailingPipe(int failing) {
  realCreatePipe = reinterpret_cast<decltype(&CreatePipe)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreatePipe")));
  pipesAskedFor = 0;
  failingPipe = failing;
  test::ImportHook hook("kernel32.dll", "CreatePipe", reinterpret_cast<void*>(&CreatePipeThatMayFail));
  if (!realCreatePipe || !hook.installed()) return {"CreatePipe could not be replaced"};
  std::vector<std::string> lines;
  auto options = Options();
  options.writeLine = [&](std::string_view line) { lines.emplace_back(line); };
  Nebula nebula(config_, options);
  nebula.Run();
  lines.push_back("status " + std::to_string(nebula.Status()));
  return lines;
}

const std::string kNoMorePipes = platform::win::ErrorText(ERROR_TOO_MANY_OPEN_FILES);
#else
// In a forked child whose descriptor table is full but for the two slots of each pipe made before
// the failing one.
std::vector<std::string> NebulaTest::LinesWithFailingPipe(int failing) {
  const auto report = dir_ / "failing-pipe.txt";
  pid_t child = ::fork();
  if (child == 0) {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit limit{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // Each output pipe takes three descriptors: its two ends and the reader's wake-up.
    for (int i = 0; i < 3 * (failing - 1); ++i, fillers.pop_back()) ::close(fillers.back());
    std::string text;
    {
      auto options = Options();
      options.writeLine = [&](std::string_view line) { text += std::string(line) + "\n"; };
      Nebula nebula(config_, options);
      nebula.Run();
      text += "status " + std::to_string(nebula.Status());
    }
    for (int fd : fillers) ::close(fd);
    test::WriteFile(report, text);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"the child failed"};
  std::vector<std::string> lines;
  std::istringstream text(test::ReadFile(report));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

const std::string kNoMorePipes = "Too many open files";
#endif

TEST_F(NebulaTest, PipesThatCannotBeMadeAreReported) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check memory";
#endif
  Script({"hang"});
  struct Case {
    int failingPipe;
    std::string line;
  } cases[] = {{1, "Error creating StdoutPipe: " + kNoMorePipes}, {2, "Error creating StderrPipe: " + kNoMorePipes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(LinesWithFailingPipe(c.failingPipe), ElementsAreArray(std::vector<std::string>{c.line, "status 0"}));
  }
}

TEST_F(NebulaTest, GoRunWhileAnAgentRunsStartsNoSecond) {
  Script({"hang"});
  Nebula nebula(config_, Options());
  nebula.GoRun();
  ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1; }));
  // GoRun is Run on a thread of its own; calling Run here shows its decision when it returns.
  nebula.Run();
  nebula.Run();
  EXPECT_EQ(CountChildren().running, 1);
  EXPECT_EQ(log_.Count("start nebula"), 1);
  nebula.Stop();
  WaitIdle(nebula);
}

TEST_F(NebulaTest, RunsArrivingTogetherStartOneAgent) {
  Script({"hang"});
  Nebula nebula(config_, Options());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    log_.Clear();
    constexpr int kCallers = 8;
    std::barrier together(kCallers);
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        together.arrive_and_wait();
        nebula.Run();  // the one that starts the agent returns only when it has ended
        ++returned;
      });
    ASSERT_TRUE(Eventually([&] { return returned == kCallers - 1 && nebula.Status() == 1; }));
    EXPECT_EQ(CountChildren().running, 1);
    EXPECT_EQ(log_.Count("start nebula"), 1);
    nebula.Stop();
    for (auto& caller : callers) caller.join();
    WaitIdle(nebula);
  }
}

TEST_F(NebulaTest, RunRightAfterStopLeavesStatusTruthful) {
  // Whether the new Run finds status still 1 or already 0 depends on how fast the waiter sees the
  // end; either way at most one agent runs and status says whether it does.
  Script({"hang"});
  Nebula nebula(config_, Options());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int exitsBefore =
        static_cast<int>(std::ranges::count_if(log_.Lines(), [](auto& l) { return l.starts_with("nebula exited "); }));
    const int startsBefore = log_.Count("start nebula");
    std::thread first([&] { nebula.Run(); });
    ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1; }));
    nebula.Stop();
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
      nebula.Run();
      secondReturned = true;
    });
    // The second Run has decided: it returned, or it started an agent (its claim needs status 0, so
    // status 1 after its "start nebula" is its own agent, which Stop can then reach).
    ASSERT_TRUE(Eventually(
        [&] { return secondReturned || (log_.Count("start nebula") == startsBefore + 2 && nebula.Status() == 1); }));
    first.join();
    ASSERT_TRUE(Eventually([&] {
      return std::ranges::count_if(log_.Lines(), [](auto& l) { return l.starts_with("nebula exited "); }) ==
             exitsBefore + 1;
    }));
    auto children = CountChildren();
    EXPECT_LE(children.running, 1);
    EXPECT_EQ(nebula.Status(), children.running);
    nebula.Stop();
    second.join();
    WaitIdle(nebula);
  }
}

TEST_F(NebulaTest, StopBeforeAnyStartDoesNothing) {
  Nebula nebula(config_, Options());
  nebula.Stop();
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(nebula.Status(), 0);
}

TEST_F(NebulaTest, StopEndsTheRunningAgent) {
  Script({"out up", "hang"});
  Nebula nebula(config_, Options());
  nebula.GoRun();
  ASSERT_TRUE(log_.WaitFor("up"));
  nebula.Stop();
  EXPECT_TRUE(log_.WaitFor("stop kill <nil>"));
  EXPECT_TRUE(log_.WaitFor(kKilledExit));
  EXPECT_TRUE(log_.WaitFor("run end"));
  WaitIdle(nebula);
}

TEST_F(NebulaTest, StopAfterTheAgentEndedReportsTheError) {
  Script({"exit 0"});
  Nebula nebula(config_, Options());
  nebula.Run();
  ASSERT_TRUE(log_.WaitFor("nebula exited <nil>"));
  nebula.Stop();
  EXPECT_EQ(log_.Lines().back(), "stop kill process already finished");
}

TEST_F(NebulaTest, HandshakeTimeOutEndsTheAgentOnlyWithAnExpiredCertificate) {
  const auto& pki = test::NebulaPki::Get();
  ASSERT_TRUE(pki.ok);
  const std::string handshake = "time=\"x\" level=info msg=\"Handshake timed out\" vpnIp=10.42.0.1";
  struct Case {
    const char* name;
    std::string cert;
    std::string line;
    bool ended;
    std::vector<std::string> certLines;  // what reading the certificate wrote
  } cases[] = {
      {"expired certificate", pki.expiredCert, handshake, true, {}},
      {"valid certificate", pki.validCert, handshake, false, {}},
      {"expired certificate, other case", pki.expiredCert, "handshake timed out", false, {}},
      {"unreadable certificate",
       "not a certificate",
       handshake,
       false,
       {"input did not contain a valid PEM encoded block"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Script({"out " + c.line, "out after", "hang"}, "pki:\n  cert: |\n" + test::NebulaPki::Indented(c.cert));
    Nebula nebula(config_, Options());
    nebula.GoRun();
    if (c.ended) {
      ASSERT_TRUE(log_.WaitFor("run end"));
      EXPECT_THAT(WatchLines(), ElementsAreArray(std::vector<std::string>{"start nebula", c.line,
                                                                          "nebula cert is expired", "run end"}));
      EXPECT_TRUE(log_.WaitFor(kKilledExit));
      WaitIdle(nebula);
    } else {
      ASSERT_TRUE(log_.WaitFor("after"));
      std::vector<std::string> expected = {"start nebula", c.line};
      expected.insert(expected.end(), c.certLines.begin(), c.certLines.end());
      expected.push_back("after");
      EXPECT_THAT(WatchLines(), ElementsAreArray(expected));
      EXPECT_EQ(nebula.Status(), 1);
      nebula.Stop();
      WaitIdle(nebula);
    }
  }
}

TEST_F(NebulaTest, TheAgentGetsTheConfigAndNothingElse) {
  // The agent is started with "-config" and the path; its input is the null device, and of this
  // process's descriptors (Windows: handles) only its two pipes reach it.
  const auto report = dir_ / "report.txt";
  auto options = Options();
#ifdef _WIN32
  // An inheritable handle that a careless start would hand on; the agent says whether it got it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::string event = "orv-leak-" + std::to_string(test::ProcessId());
  HANDLE leaky = CreateEventA(&inheritable, TRUE, FALSE, event.c_str());
  ASSERT_NE(leaky, nullptr);
  Script({"report " + std::to_string(reinterpret_cast<std::uintptr_t>(leaky)) + " " + event + " " +
              platform::PathToUtf8(report),
          "exit 0"});
  const std::string given = "NUL\nabsent\n";
#else
  const auto probe = dir_ / "probe.sh";
  test::WriteFile(probe, "#!/bin/sh\n{ echo \"$1|$2|$#\"; readlink /proc/self/fd/0; ls /proc/self/fd | wc -l; } > '" +
                             report.string() + "'\n");
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  options.agent = probe;
  // 0, 1, 2 and the one ls uses to read the folder.
  const std::string given = "/dev/null\n4\n";
#endif
  Nebula nebula(config_, options);
  nebula.Run();
#ifdef _WIN32
  CloseHandle(leaky);
#else
  ::close(leaky);
#endif
  ASSERT_TRUE(log_.WaitFor("nebula exited <nil>"));
  EXPECT_EQ(test::ReadFile(report), "-config|" + platform::PathToUtf8(config_) + "|2\n" + given);
}

// "2006/01/02 15:04:05 " in front of `message` and a line end.
bool IsLoggedLine(const std::string& text, const std::string& message) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != shape.size() + message.size() + 1 || !text.ends_with(message + "\n")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

TEST_F(NebulaTest, StartFailureLogsAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto options = Options();
  options.readMachineId = [] { return std::expected<std::string, std::string>(std::unexpect, "no id here"); };
  Nebula nebula(config_, options);
  EXPECT_EXIT(nebula.Start(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& text) {
                return IsLoggedLine(text, "cannot read the machine identity: no id here");
              }));
}

TEST_F(NebulaTest, SoakLeavesNoChildZombieHandleOrThread) {
  Script({"out up", "hang"});
  auto options = Options();
  options.goRunWait = 0ms;
  const int handlesBefore = test::CountOpenHandles();
  const int threadsBefore = test::CountThreads();
  {
    Nebula nebula(config_, options);
    for (int cycle = 1; cycle <= 200; ++cycle) {
      nebula.GoRun();
      ASSERT_TRUE(log_.WaitFor("up", cycle)) << "cycle " << cycle << ", the log's end:\n" << log_.Last(20);
      nebula.Stop();
      ASSERT_TRUE(log_.WaitFor("run end", cycle)) << "cycle " << cycle << ", the log's end:\n" << log_.Last(20);
      ASSERT_TRUE(log_.WaitFor(kKilledExit, cycle)) << "cycle " << cycle << ", the log's end:\n" << log_.Last(20);
    }
    ASSERT_TRUE(Eventually([&] { return test::CountThreads() == threadsBefore; }));
#ifndef _WIN32
    // On Windows the last agent's process object (the controller keeps its command) and the last
    // finished threads, not yet joined, still hold handles here.
    EXPECT_EQ(test::CountOpenHandles(), handlesBefore);
#endif
    EXPECT_EQ(nebula.Status(), 0);
  }
  auto children = CountChildren();
  EXPECT_EQ(children.running, 0);
  EXPECT_EQ(children.zombies, 0);
#ifdef _WIN32
  // The system's thread pool (WinHTTP's, wine's) may close handles of its own meanwhile; a leak per
  // cycle would show as hundreds more.
  EXPECT_LE(test::CountOpenHandles(), handlesBefore);
#else
  EXPECT_EQ(test::CountOpenHandles(), handlesBefore);
#endif
  EXPECT_EQ(test::CountThreads(), threadsBefore);
  EXPECT_EQ(log_.Count("start nebula"), 200);
}

// The pid the fake agent wrote after `prefix` ("orphan ", "escaped "), once that line has arrived.
std::int64_t PidAfter(const test::LineLog& log, std::string_view prefix) {
  for (const auto& line : log.Lines())
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  return -1;
}

TEST_F(NebulaTest, TheAgentsWholeTreeEndsWithIt) {
  // A child that the agent left holding both outputs must neither outlive it nor keep the watch
  // (and with it "run end" and the program's end) waiting.
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool stop;  // ended by Stop, or the agent ends by itself
  } cases[] = {
      {"Stop while the agent and its child run", {"orphan", "hang"}, true},
      {"the agent exits, its child stays", {"orphan", "sleep 100", "exit 3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Script(c.script);
    Nebula nebula(config_, Options());
    nebula.GoRun();
    ASSERT_TRUE(log_.WaitForPrefix("orphan "));
    const auto child = PidAfter(log_, "orphan ");
    ASSERT_GT(child, 0);
    if (c.stop) {
      ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1; }));
      nebula.Stop();
      EXPECT_TRUE(log_.WaitFor("stop kill <nil>"));
    }
    EXPECT_TRUE(log_.WaitFor("run end"));
    EXPECT_TRUE(Eventually([&] { return !test::ProcessRuns(child); }));
    WaitIdle(nebula);
  }
}

TEST_F(NebulaTest, AnAgentThatClosesItsOutputsIsEndedSoOnlyOneEverRuns) {
  if (test::UnderWine())
    GTEST_SKIP() << "under wine the agent's console host holds a copy of its outputs, so they never end while "
                    "it runs; on Windows and Linux they do";
  // Its watch ends and status turns 0 while it would run on: the next start must not find two.
  Script({"out up", "closeout", "closeerr", "hang"});
  Nebula nebula(config_, Options());
  nebula.GoRun();
  ASSERT_TRUE(log_.WaitFor("run end"));
  EXPECT_EQ(log_.Count("kill nebula after its output ended: <nil>"), 1);
  ASSERT_TRUE(Eventually([&] { return nebula.Status() == 0 && CountChildren().running == 0; }));
  EXPECT_TRUE(log_.WaitFor(kKilledExit));
  nebula.GoRun();
  ASSERT_TRUE(log_.WaitFor("up", 2));
  EXPECT_LE(CountChildren().running, 1);
  nebula.Stop();
  WaitIdle(nebula);
}

TEST_F(NebulaTest, AnAgentThatExitsByItselfIsNotKilledAgain) {
  Script({"out up", "exit 0"});
  Nebula nebula(config_, Options());
  nebula.Run();
  EXPECT_TRUE(log_.WaitFor("nebula exited <nil>"));
  EXPECT_FALSE(log_.WaitForPrefix("kill nebula", 50ms));
}

TEST_F(NebulaTest, CloseEndsEveryCallInFlightSoon) {
  // GoRun's wait and a Run that watches a running agent, as when the window closes meanwhile.
  Script({"out up", "hang"});
  auto options = Options();
  options.goRunWait = 60s;
  Nebula nebula(config_, options);
  auto goRun = std::async(std::launch::async, [&] { nebula.GoRun(); });
  ASSERT_TRUE(log_.WaitFor("up"));
  auto run = std::async(std::launch::async, [&] { nebula.Run(); });  // returns at once: one runs
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  nebula.Close();
  EXPECT_EQ(goRun.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log_.WaitFor("run end"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Nothing starts once closing.
  nebula.GoRun();
  nebula.Run();
  EXPECT_EQ(log_.Count("start nebula"), 1);
  WaitIdle(nebula);
}

#ifndef _WIN32
TEST_F(NebulaTest, CloseIsBoundedEvenWhenAProcessOutsideTheTreeHoldsThePipe) {
  // Ending the agent's tree ends every process of it, also one that left its process group, but a
  // process outside the tree may hold a copy of the output pipe (here: this one, through the escaped
  // child's descriptor). Close stops reading after its grace instead of waiting for ever.
  Script({"escape", "hang"});
  auto options = Options();
  options.closeGrace = 200ms;
  std::int64_t escaped = -1;
  int heldPipe = -1;
  {
    Nebula nebula(config_, options);
    nebula.GoRun();
    ASSERT_TRUE(log_.WaitForPrefix("escaped "));
    escaped = PidAfter(log_, "escaped ");
    heldPipe = ::open(("/proc/" + std::to_string(escaped) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(heldPipe, 0);
    auto closed = std::async(std::launch::async, [&] { nebula.Close(); });
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log_.WaitFor("run end"));
  }  // the destructor returns too
  ::close(heldPipe);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(escaped)); }));
}

TEST_F(NebulaTest, ADaemonTheAgentStartsEndsWithIt) {
  // A daemon leaves the agent's process group and session and holds both outputs. It is ended all the
  // same, and collected (no zombie is left), however the agent ends; the agent's end reads as before.
  const auto pidFile = dir_ / "daemon.pid";
  const std::string daemon = "daemon " + pidFile.string();
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::function<void(Nebula&)> end;  // empty: the agent ends by itself
    std::string exitLine;
    std::string reason;
  } cases[] = {
      {"Stop", {daemon, "out up", "hang"}, [](Nebula& n) { n.Stop(); }, kKilledExit, "stopped"},
      {"Close", {daemon, "out up", "hang"}, [](Nebula& n) { n.Close(); }, kKilledExit, "stopped"},
      {"the agent exits", {daemon, "out up", "exit 3"}, {}, "nebula exited exit status 3", "exited"},
      {"the agent crashes", {daemon, "out up", "crash"}, {}, kCrashedExit, "exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::filesystem::remove(pidFile);
    Script(c.script);
    Nebula nebula(config_, Options());
    nebula.GoRun();
    ASSERT_TRUE(log_.WaitFor("up"));
    const std::string daemonProcess = "/proc/" + test::ReadFile(pidFile);  // written before "up"
    if (c.end) {
      ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1; }));
      EXPECT_TRUE(std::filesystem::exists(daemonProcess));
      c.end(nebula);
    }
    EXPECT_TRUE(log_.WaitFor(c.exitLine));
    // The daemon held both outputs: their end shows it ended with the agent.
    EXPECT_TRUE(log_.WaitFor("run end"));
    if (!c.end) {
      EXPECT_THAT(WatchLines(), ElementsAreArray(std::vector<std::string>{"start nebula", "up", "run end"}));
    }
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(daemonProcess); }));
    WaitIdle(nebula);
    EXPECT_EQ(nebula.LastExit().reason, c.reason);
  }
}
#endif

TEST_F(NebulaTest, LastExitTellsWhyTheLastRunEnded) {
  const auto& pki = test::NebulaPki::Get();
  ASSERT_TRUE(pki.ok);
  const std::string handshake = "level=info msg=\"Handshake timed out\"";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string yaml;
    bool stop;
    std::string reason, detail;
  } cases[] = {
      {"exits by itself", {"exit 3"}, "", false, "exited", "exit status 3"},
      {"exits cleanly", {"exit 0"}, "", false, "exited", "exit status 0"},
      {"crashes", {"crash"}, "", false, "exited", kCrashedExit.substr(std::string("nebula exited ").size())},
      {"stopped", {"hang"}, "", true, "stopped", kKilledExit.substr(std::string("nebula exited ").size())},
      {"certificate expired",
       {"out " + handshake, "hang"},
       "pki:\n  cert: |\n" + test::NebulaPki::Indented(pki.expiredCert),
       false,
       "expired",
       kKilledExit.substr(std::string("nebula exited ").size())},
      {"exits on an expired certificate",
       {"exit 1"},
       "pki:\n  cert: |\n" + test::NebulaPki::Indented(pki.expiredCert),
       false,
       "expired",
       "exit status 1"},
      {"outputs closed",
       {"closeout", "closeerr", "hang"},
       "",
       false,
       "output",
       kKilledExit.substr(std::string("nebula exited ").size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under wine the agent's console host holds a copy of its outputs (see the test above).
    if (test::UnderWine() && c.reason == "output") continue;
    log_.Clear();
    Script(c.script, c.yaml);
    Nebula nebula(config_, Options());
    EXPECT_EQ(nebula.LastExit().reason, "none");
    nebula.GoRun();
    if (c.stop) {
      ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1; }));
      nebula.Stop();
    }
    ASSERT_TRUE(Eventually([&] { return nebula.LastExit().reason != "none"; }));
    EXPECT_EQ(nebula.LastExit().reason, c.reason);
    EXPECT_EQ(nebula.LastExit().detail, c.detail);
    EXPECT_EQ(ToJson(nebula.LastExit()).dump(),
              nlohmann::ordered_json({{"reason", c.reason}, {"detail", c.detail}}).dump());
    WaitIdle(nebula);
  }
  // An agent that cannot start.
  auto options = Options();
  options.agent = dir_ / "missing" / "nebula";
  Nebula missing(config_, options);
  missing.Run();
  EXPECT_EQ(missing.LastExit().reason, "failed");
  EXPECT_THAT(missing.LastExit().detail, ::testing::StartsWith("Error starting command: "));
}

TEST_F(NebulaTest, TheLast200AgentLinesAreKept) {
  std::vector<std::string> script;
  for (int i = 1; i <= 250; ++i) script.push_back("out line " + std::to_string(i));
  script.push_back("exit 0");
  Script(script);
  Nebula nebula(config_, Options());
  nebula.Run();
  const auto lines = nebula.RecentAgentLines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 51");
  EXPECT_EQ(lines.back(), "line 250");
}

TEST_F(NebulaTest, DestroyingTheControllerEndsItsAgent) {
  Script({"out up", "hang"});
  {
    Nebula nebula(config_, Options());
    nebula.GoRun();
    ASSERT_TRUE(log_.WaitFor("up"));
  }
  auto children = CountChildren();
  EXPECT_EQ(children.running + children.zombies, 0);
}

TEST_F(NebulaTest, TellsWhenTheAgentLosesAPeerWhoseTunnelHadBeenUp) {
  Script({"out level=info msg=\"Handshake timed out\" vpnIp=10.42.0.9",
          "out level=info msg=\"Handshake message received\" handshake=\"map[stage:2]\" vpnIp=10.42.0.1",
          "out level=info msg=\"Handshake timed out\" vpnIp=10.42.0.1", "out after", "hang"});
  Nebula nebula(config_, Options());
  std::mutex mutex;
  std::vector<std::string> lost;
  nebula.OnPeerLost([&](const std::string& vpnIp) {
    std::lock_guard lock(mutex);
    lost.push_back(vpnIp);
  });
  nebula.GoRun();
  ASSERT_TRUE(log_.WaitFor("after"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lost, std::vector<std::string>{"10.42.0.1"});
  }
  // Only told: the agent runs on (its certificate is not the question here).
  EXPECT_EQ(nebula.Status(), 1);
  nebula.OnPeerLost(nullptr);
  nebula.Stop();
  WaitIdle(nebula);
}

}  // namespace
}  // namespace orv::service
