// Child processes on POSIX: start errors, exit status texts, what the child inherits, Kill and Wait
// racing each other, and what becomes of the processes a child starts. Most cases run twice: as a
// plain child and under a keeper (ProcessSpec::endDescendants), which must not change what the
// child's owner sees.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "process.h"
#include "test_support.h"

namespace orv::platform {
namespace {

using ::testing::HasSubstr;

struct Started {
  ChildProcess process;
  PipeReader out, err;
};

std::expected<Started, std::string> StartShell(const std::string& script, bool endDescendants = false) {
  auto out = CreateOutputPipe();
  auto err = CreateOutputPipe();
  if (!out || !err) return std::unexpected("pipe");
  ProcessSpec launch{"/bin/sh", {"-c", script}, std::move(out->writer), std::move(err->writer), true, endDescendants};
  auto process = ChildProcess::Start(std::move(launch));
  if (!process) return std::unexpected(process.error());
  return Started{std::move(*process), std::move(out->reader), std::move(err->reader)};
}

std::string ReadAll(PipeReader& reader) {
  std::string text;
  char buffer[4096];
  for (int guard = 0; guard < 10000; ++guard) {
    auto n = reader.Read(buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// Reads up to the first line end, bounded by the pipe's end.
std::string ReadLine(PipeReader& reader) {
  std::string line;
  char byte;
  while (line.find('\n') == std::string::npos) {
    auto n = reader.Read(std::span(&byte, 1));
    if (!n || *n != 1) break;
    line += byte;
  }
  return line;
}

constexpr bool kBothWays[] = {false, true};

TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
    bool success;
  } cases[] = {
      {"exit 0", "exit status 0", true},          {"exit 3", "exit status 3", false},
      {"exit 255", "exit status 255", false},     {"kill -TERM $$", "signal: terminated", false},
      {"kill -KILL $$", "signal: killed", false}, {"kill -INT $$", "signal: interrupt", false},
  };
  for (const bool endDescendants : kBothWays) {
    SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
    for (const auto& c : cases) {
      auto started = StartShell(c.script, endDescendants);
      ASSERT_TRUE(started) << started.error();
      auto status = started->process.Wait();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->text, c.text) << c.script;
      EXPECT_EQ(status->Success(), c.success) << c.script;
    }
  }
}

TEST(ProcessTest, StartErrorsNameThePathAndTheReason) {
  test::TempDir dir;
  test::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::filesystem::path program;
    std::string reason;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "not-executable", "Permission denied"},
      {dir.path(), "Permission denied"},
  };
  for (const bool endDescendants : kBothWays) {
    SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
    for (const auto& c : cases) {
      auto out = CreateOutputPipe();
      ASSERT_TRUE(out);
      auto process = ChildProcess::Start({c.program, {}, std::move(out->writer), {}, true, endDescendants});
      ASSERT_FALSE(process);
      EXPECT_EQ(process.error(), c.program.string() + ": " + c.reason);
      // The parent's copy of the writing end is closed even so: the reader sees the end at once.
      EXPECT_EQ(ReadAll(out->reader), "");
    }
    // A keeper whose program could not start is collected before Start returns.
    EXPECT_EQ(test::CountChildren().running + test::CountChildren().zombies, 0);
  }
}

TEST(ProcessTest, TheChildGetsNullInputItsPipesAndNothingElse) {
  for (const bool endDescendants : kBothWays) {
    SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
    int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as careless code would
    ASSERT_GE(leaky, 3);
    // Descriptors 0, 1, 2 and the one ls reads the folder with: nothing else.
    auto started = StartShell("readlink /proc/self/fd/0; echo to-err >&2; [ -e /proc/$$/fd/" + std::to_string(leaky) +
                                  " ] && echo leaked || echo clean; ls /proc/self/fd | wc -l; cat",
                              endDescendants);
    ::close(leaky);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(ReadAll(started->out), "/dev/null\nclean\n4\n");
    EXPECT_EQ(ReadAll(started->err), "to-err\n");
    auto status = started->process.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
  }
}

TEST(ProcessTest, ArgumentsArriveUnchanged) {
  test::TempDir dir;
  const auto script = dir / "args.sh";
  test::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto out = CreateOutputPipe();
  ASSERT_TRUE(out);
  auto process = ChildProcess::Start(
      {script, {"-config", "/a path/with \"quotes\"/nebula.yml", "", "$HOME;`x`"}, std::move(out->writer), {}, true});
  ASSERT_TRUE(process) << process.error();
  EXPECT_EQ(ReadAll(out->reader), "[-config][/a path/with \"quotes\"/nebula.yml][][$HOME;`x`]");
  ASSERT_TRUE(process->Wait());
}

TEST(ProcessTest, KillWhileAnotherThreadWaits) {
  for (const bool endDescendants : kBothWays) {
    SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
    auto started = StartShell("exec sleep 30", endDescendants);
    ASSERT_TRUE(started);
    std::expected<ExitStatus, std::string> status;
    std::thread waiter([&] { status = started->process.Wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(started->process.Kill());
    waiter.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->text, "signal: killed");
    // Collected now: its pid may belong to another process, so Kill must refuse.
    auto again = started->process.Kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "process already finished");
    EXPECT_FALSE(started->process.Wait());
  }
}

TEST(ProcessTest, KillOfAnEndedButUncollectedProcessSucceeds) {
  auto started = StartShell("exit 0");
  ASSERT_TRUE(started);
  EXPECT_EQ(ReadAll(started->out), "");  // it has ended: its pipe is closed
  ASSERT_TRUE(test::Eventually([] { return test::CountChildren().zombies == 1; }));
  EXPECT_TRUE(started->process.Kill());
  auto status = started->process.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, "exit status 0");
}

TEST(ProcessTest, ReleaseIsIdempotentAndEndsTheHandle) {
  auto started = StartShell("exit 0");
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->process.Wait());
  started->process.Release();
  started->process.Release();
  EXPECT_FALSE(started->process.Kill());
  ChildProcess moved = std::move(started->process);
  EXPECT_FALSE(moved.Kill());
  EXPECT_GT(moved.Id(), 0);
}

TEST(ProcessTest, KillWaitAndReleaseEndTheWholeTree) {
  // The shell starts a grandchild that holds both outputs and prints its pid, then waits or exits.
  struct Case {
    const char* name;
    const char* script;
    std::function<void(ChildProcess&)> end;
  } cases[] = {
      {"Kill", "sleep 60 & echo $!; wait", [](ChildProcess& p) { ASSERT_TRUE(p.Kill()); }},
      {"the process exits by itself", "sleep 60 & echo $!; exit 0", [](ChildProcess&) {}},
      {"Release", "sleep 60 & echo $!; wait", [](ChildProcess& p) { p.Release(); }},
  };
  for (const bool endDescendants : kBothWays)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
      auto started = StartShell(c.script, endDescendants);
      ASSERT_TRUE(started) << started.error();
      const std::string line = ReadLine(started->out);
      ASSERT_FALSE(line.empty());
      const long grandchild = std::stol(line);
      c.end(started->process);
      if (std::string(c.name) == "Release") {
        ::waitpid(static_cast<pid_t>(started->process.Id()), nullptr, 0);  // released: collected here
      } else {
        EXPECT_TRUE(started->process.Wait());
      }
      // The grandchild's end closes the last writer: the output ends instead of waiting a minute.
      EXPECT_EQ(ReadAll(started->out), "");
      EXPECT_TRUE(test::Eventually([&] { return !test::ProcessRuns(grandchild); }));
      EXPECT_TRUE(started->process.HasEnded());
    }
}

TEST(ProcessTest, HasEndedFollowsTheProcessNotItsOutput) {
  for (const bool endDescendants : kBothWays) {
    SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
    auto started = StartShell("exec >&- 2>&-; sleep 60", endDescendants);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(ReadAll(started->out), "");  // closed at once: a keeper holds no copy
    EXPECT_FALSE(started->process.HasEnded());
    ASSERT_TRUE(started->process.Kill());
    EXPECT_TRUE(test::Eventually([&] { return started->process.HasEnded(); }));
    EXPECT_TRUE(started->process.Wait());
  }
}

TEST(ProcessTest, ADaemonEndsWithTheChildOnlyUnderAKeeper) {
  // The shell starts a daemon (its parent, a subshell, exits at once; it leaves the process group and
  // the session) that holds both outputs. The shell goes on once the daemon has told its pid, through
  // a command substitution that ends when the daemon has left, then waits or exits. Under a
  // keeper the daemon is ended and collected however the child ends, and the output reaches its end.
  // A plain child's daemon lives on, as what an opener starts (a file manager) must.
  struct Case {
    const char* name;
    const char* then;
    std::function<void(ChildProcess&)> end;
    std::string status;  // empty: released, collected here
  } cases[] = {
      {"Kill", "sleep 60", [](ChildProcess& p) { ASSERT_TRUE(p.Kill()); }, "signal: killed"},
      {"the child exits", "exit 5", [](ChildProcess&) {}, "exit status 5"},
      {"Release", "sleep 60", [](ChildProcess& p) { p.Release(); }, ""},
  };
  for (const bool endDescendants : kBothWays)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(endDescendants ? "under a keeper" : "plain");
      auto started =
          StartShell(std::string("exec 3>&1; echo $( (setsid sh -c 'echo $$; exec sleep 60 >&3 3>&-' &) ); ") + c.then,
                     endDescendants);
      ASSERT_TRUE(started) << started.error();
      const std::string line = ReadLine(started->out);
      ASSERT_FALSE(line.empty());
      const long daemon = std::stol(line);
      c.end(started->process);
      if (c.status.empty()) {
        ::waitpid(static_cast<pid_t>(started->process.Id()), nullptr, 0);
      } else {
        auto status = started->process.Wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text, c.status);
      }
      if (endDescendants) {
        // Gone, not a zombie: the keeper collected it.
        const bool gone = test::Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(daemon)); });
        EXPECT_TRUE(gone);
        if (!gone) ::kill(static_cast<pid_t>(daemon), SIGKILL);
        EXPECT_EQ(ReadAll(started->out), "");
      } else {
        EXPECT_TRUE(test::ProcessRuns(daemon));
        ::kill(static_cast<pid_t>(daemon), SIGKILL);
        EXPECT_EQ(ReadAll(started->out), "");
      }
    }
}

TEST(PipeReaderTest, InterruptEndsAReadThatAWriterStillHolds) {
  auto pipe = CreateOutputPipe();
  ASSERT_TRUE(pipe);
  std::thread reader([&] {
    char buffer[16];
    auto n = pipe->reader.Read(buffer);
    EXPECT_TRUE(n && *n == 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely blocked by now; either way
  pipe->reader.Interrupt();
  reader.join();  // bounded by the test's own time limit: no other writer end closes
  // Later reads end at once too, even with bytes waiting.
  ASSERT_EQ(test::WriteToPipe(pipe->writer.native(), "late"), 4);
  char buffer[16];
  auto n = pipe->reader.Read(buffer);
  EXPECT_TRUE(n && *n == 0);
}

TEST(ProcessTest, ExecutableNamesNeedNoSuffix) { EXPECT_EQ(ExecutableFileName("nebula"), "nebula"); }

}  // namespace
}  // namespace orv::platform
