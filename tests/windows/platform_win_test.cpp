// The Windows platform layer, run under wine in CI and on Windows by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win_test_support.h"  // windows.h before shellapi.h

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <span>
#include <thread>

#include "adapters.h"
#include "machine_id.h"
#include "network_watch.h"
#include "ping.h"
#include "shell_open.h"
#include "stale_agents.h"
#include "win_util.h"
#include "windows_args.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildHelper;
using test::ReadAll;

// ---- argument quoting: a round trip through the system's own splitting --------------------------

const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    " ",
    "two words",
    "tab\there",
    "\"",
    "\"\"",
    "a\"b",
    "\\",
    "\\\\",
    "trailing\\",
    "with space\\",
    "with space\\\\",
    "\\\"",
    "a\\\\\"b c",
    "C:\\Program Files\\nebula\\nebula.yml",
    "\\\\192.168.100.7",
    "& calc | x < y > z ^ %PATH%",
    "中文 路径",
    "end\"quote ",
    "  lead",
    "-config",
};

// The IP helper's change notices are registered and cancelled again; ending the watch waits for no
// notice (a change of the PC's networks cannot be made from here).
TEST(WindowsSystemEvents, TheNetworkWatchRegistersAndEndsAtOnce) {
  const auto began = std::chrono::steady_clock::now();
  auto watch = platform::WatchNetworks([] {});
  ASSERT_TRUE(watch) << watch.error();
  watch->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(WindowsQuoting, RoundTripsThroughCommandLineToArgvW) {
  const std::string line = WindowsCommandLine("C:\\prog dir\\prog.exe", kAwkwardArguments);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(win::Widen(line).c_str(), &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, static_cast<int>(kAwkwardArguments.size()) + 1) << line;
  EXPECT_EQ(win::Narrow(argv[0]), "C:\\prog dir\\prog.exe");
  for (std::size_t i = 0; i < kAwkwardArguments.size(); ++i)
    EXPECT_EQ(win::Narrow(argv[i + 1]), kAwkwardArguments[i]) << "argument " << i << " in " << line;
  LocalFree(argv);
}

// ---- processes -----------------------------------------------------------------------------------

struct Started {
  ChildProcess process;
  PipeReader out;
  PipeReader err;
};

Started StartHelper(std::vector<std::string> args, bool hide = true) {
  auto out = CreateOutputPipe();
  auto err = CreateOutputPipe();
  EXPECT_TRUE(out && err);
  ProcessSpec launch;
  launch.program = ChildHelper();
  launch.args = std::move(args);
  launch.stdoutWriter = std::move(out->writer);
  launch.stderrWriter = std::move(err->writer);
  launch.hideWindow = hide;
  auto process = ChildProcess::Start(std::move(launch));
  EXPECT_TRUE(process) << (process ? "" : process.error());
  return Started{std::move(*process), std::move(out->reader), std::move(err->reader)};
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  auto child = StartHelper(args);
  std::string expected;
  for (const auto& arg : kAwkwardArguments) expected += "[" + arg + "]\n";
  EXPECT_EQ(ReadAll(child.out), expected);
  auto status = child.process.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_EQ(status->text, "exit status 0");
}

TEST(WindowsProcess, OutputAndErrorArriveOnTheirOwnPipes) {
  auto child = StartHelper({"streams"});
  EXPECT_EQ(ReadAll(child.out), "to stdout\n");
  EXPECT_EQ(ReadAll(child.err), "to stderr\n");
  EXPECT_TRUE(child.process.Wait());
}

TEST(WindowsProcess, HiddenChildGetsShowStateHiddenAndEmptyStandardInput) {
  auto child = StartHelper({"report"});
  EXPECT_EQ(ReadAll(child.out), "show-flag=1\nshow=0\nstdin-empty=1\n");  // SW_HIDE is 0
  EXPECT_TRUE(child.process.Wait());
}

TEST(WindowsProcess, DefaultWindowSettingsWhenNotHidden) {
  auto child = StartHelper({"report"}, /*hide=*/false);
  EXPECT_EQ(ReadAll(child.out).substr(0, 12), "show-flag=0\n");
  EXPECT_TRUE(child.process.Wait());
}

TEST(WindowsProcess, OnlyThePipesAreInherited) {
  // An inheritable handle that other code of the host might hold while an agent starts.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::string name = "orv-inherit-probe-" + std::to_string(GetCurrentProcessId());
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  auto child = StartHelper({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event)), name});
  EXPECT_EQ(ReadAll(child.out), "absent\n");
  EXPECT_TRUE(child.process.Wait());
  CloseHandle(event);
}

TEST(WindowsProcess, ExitCodeIsReportedAsText) {
  auto child = StartHelper({"exit", "3"});
  auto status = child.process.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 3);
  EXPECT_EQ(status->text, "exit status 3");
  EXPECT_FALSE(status->Success());
}

TEST(WindowsProcess, KillEndsTheChildWithExitCodeOne) {
  auto child = StartHelper({"sleep"});
  char buffer[16];
  ASSERT_TRUE(child.out.Read(buffer));  // "sleeping": it runs
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.process.Kill());
  auto status = child.process.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, "exit status 1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ReadAll(child.out), "");  // the pipe ends with the child
  // Once collected, a second kill is an error, not a kill of some other process.
  auto again = child.process.Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "process already finished");
}

TEST(WindowsProcess, KillFromAnotherThreadEndsAWait) {
  auto child = StartHelper({"sleep"});
  std::optional<std::expected<ExitStatus, std::string>> waited;
  std::thread waiter([&] { waited = child.process.Wait(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.process.Kill());
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->exitCode, 1);
}

TEST(WindowsProcess, MissingProgramIsAStartError) {
  auto out = CreateOutputPipe();
  ASSERT_TRUE(out);
  ProcessSpec launch;
  launch.program = ChildHelper().parent_path() / "nebula" / "nebula.exe";
  launch.args = {"-config", "x.yml"};
  launch.stdoutWriter = std::move(out->writer);
  auto process = ChildProcess::Start(std::move(launch));
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().find("nebula.exe: "), std::string::npos) << process.error();
  char buffer[8];
  auto end = out->reader.Read(buffer);  // our copy of the writer was closed all the same
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(WindowsProcess, ArgumentWithNulIsRefused) {
  ProcessSpec launch;
  launch.program = ChildHelper();
  launch.args = {std::string("a\0b", 3)};
  EXPECT_FALSE(ChildProcess::Start(std::move(launch)));
}

// ---- the process tree: a job object per child --------------------------------------------------

// A process of a child's tree, opened by its id while it runs, so that the test sees it end, and ends
// it itself when the code under test leaves it running.
class TreeMember {
 public:
  explicit TreeMember(DWORD id)
      : handle_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)) {}
  ~TreeMember() { EndIfRunning(); }
  TreeMember(const TreeMember&) = delete;
  TreeMember& operator=(const TreeMember&) = delete;
  // True when it has ended within `limit` (or had already ended and gone).
  bool EndsWithin(std::chrono::milliseconds limit) const {
    return !handle_ || WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }
  void EndIfRunning() {
    if (!handle_) return;
    if (WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) TerminateProcess(handle_, 9);
    WaitForSingleObject(handle_, 10000);
    CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_;
};

// The grandchild's id from the "tree" helper's first line ("grandchild <id>"), 0 when it did not come.
DWORD GrandchildId(PipeReader& out) {
  std::string text;
  char c = 0;
  while (text.find('\n') == std::string::npos) {
    auto got = out.Read(std::span<char>(&c, 1));
    if (!got || *got == 0) break;
    text += c;
  }
  return text.starts_with("grandchild ") ? static_cast<DWORD>(std::stoul(text.substr(11))) : 0;
}

// ReadAll, bounded: empty when the pipe did not end within `limit` (the read is then interrupted).
std::optional<std::string> ReadAllWithin(PipeReader& reader, std::chrono::milliseconds limit) {
  auto text = std::async(std::launch::async, [&] { return ReadAll(reader); });
  if (text.wait_for(limit) == std::future_status::ready) return text.get();
  reader.Interrupt();
  text.wait();
  return std::nullopt;
}

TEST(WindowsProcessTree, KillEndsTheProcessAndWhatItStarted) {
  auto child = StartHelper({"tree", "sleep"});
  const DWORD grandchildId = GrandchildId(child.out);
  ASSERT_NE(grandchildId, 0u);
  TreeMember grandchild(grandchildId);
  ASSERT_TRUE(child.process.Kill());
  auto status = child.process.Wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text, "exit status 1");
  EXPECT_TRUE(grandchild.EndsWithin(10s));
  grandchild.EndIfRunning();
  EXPECT_TRUE(ReadAllWithin(child.out, 10s)) << "a descendant still holds the output pipe";
}

TEST(WindowsProcessTree, WaitEndsWhatAnExitedProcessLeftBehind) {
  auto child = StartHelper({"tree", "exit"});
  const DWORD grandchildId = GrandchildId(child.out);
  ASSERT_NE(grandchildId, 0u);
  TreeMember grandchild(grandchildId);
  auto status = child.process.Wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text, "exit status 0");  // its own exit, not the tree's end
  EXPECT_TRUE(grandchild.EndsWithin(10s));
  grandchild.EndIfRunning();
  EXPECT_TRUE(ReadAllWithin(child.out, 10s)) << "a descendant still holds the output pipe";
}

TEST(WindowsProcessTree, ReleaseEndsATreeThatStillRuns) {
  auto child = StartHelper({"tree", "sleep"});
  const DWORD grandchildId = GrandchildId(child.out);
  ASSERT_NE(grandchildId, 0u);
  TreeMember grandchild(grandchildId);
  TreeMember helper(static_cast<DWORD>(child.process.Id()));
  child.process.Release();
  EXPECT_TRUE(helper.EndsWithin(10s));
  EXPECT_TRUE(grandchild.EndsWithin(10s));
}

TEST(WindowsProcessTree, TheTreeEndsWhenThisProgramDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string report;
  // The program starts a tree, says which processes it holds, and dies without any clean-up.
  EXPECT_EXIT(
      {
        auto child = StartHelper({"tree", "sleep"});
        const DWORD grandchildId = GrandchildId(child.out);
        std::fprintf(stderr, "tree %lld %lu\n", static_cast<long long>(child.process.Id()), grandchildId);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 7);
      },
      ::testing::ExitedWithCode(7), ::testing::Truly([&](const std::string& text) {
        report = text;
        return true;
      }));
  unsigned long helperId = 0, grandchildId = 0;
  const auto at = report.find("tree ");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "tree %lu %lu", &helperId, &grandchildId), 2) << report;
  TreeMember helper(helperId), grandchild(grandchildId);
  EXPECT_TRUE(helper.EndsWithin(10s));
  EXPECT_TRUE(grandchild.EndsWithin(10s));
}

TEST(WindowsProcessTree, WorksWhenThisProgramIsAlreadyInAJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As when a terminal, a service host or a compatibility layer starts the program inside a job of its
  // own (which forbids leaving it). Run apart, since a process cannot leave a job again.
  EXPECT_EXIT(
      {
        HANDLE outer = CreateJobObjectW(nullptr, nullptr);
        if (!outer || !AssignProcessToJobObject(outer, GetCurrentProcess())) std::_Exit(3);
        auto child = StartHelper({"tree", "sleep"});
        TreeMember grandchild(GrandchildId(child.out));
        const bool killed = child.process.Kill().has_value();
        const bool ended = grandchild.EndsWithin(10s);
        const bool drained = ReadAllWithin(child.out, 10s).has_value();
        std::_Exit(killed && ended && drained ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// AssignProcessToJobObject refuses as on Windows 7 inside a job that does not nest; CreateProcessW is
// watched for the flags it gets.
std::atomic<int> assignRefusals{0};
std::vector<DWORD> creationFlags;
decltype(&AssignProcessToJobObject) realAssign = nullptr;
decltype(&CreateProcessW) realCreateProcess = nullptr;
BOOL WINAPI AssignThatMayRefuse(HANDLE job, HANDLE process) {
  if (assignRefusals > 0) {
    --assignRefusals;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return realAssign(job, process);
}
BOOL WINAPI CreateProcessWatched(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                                 LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  creationFlags.push_back(flags);
  return realCreateProcess(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                           folder, startup, info);
}

TEST(WindowsProcessTree, WithoutNestedJobsTheChildLeavesTheOuterJob) {
  auto* kernel32 = GetModuleHandleW(L"kernel32.dll");
  realAssign = reinterpret_cast<decltype(realAssign)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "AssignProcessToJobObject")));
  realCreateProcess = reinterpret_cast<decltype(realCreateProcess)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateProcessW")));
  test::ImportHook assign("kernel32.dll", "AssignProcessToJobObject", reinterpret_cast<void*>(&AssignThatMayRefuse));
  test::ImportHook create("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CreateProcessWatched));
  ASSERT_TRUE(assign.installed() && create.installed());

  // Refused once: the second try leaves the outer job and is contained all the same.
  assignRefusals = 1;
  creationFlags.clear();
  {
    auto child = StartHelper({"tree", "sleep"});
    ASSERT_EQ(creationFlags.size(), 2u);
    EXPECT_EQ(creationFlags[0] & CREATE_BREAKAWAY_FROM_JOB, 0u);
    EXPECT_NE(creationFlags[1] & CREATE_BREAKAWAY_FROM_JOB, 0u);
    TreeMember grandchild(GrandchildId(child.out));
    ASSERT_TRUE(child.process.Kill());
    EXPECT_TRUE(grandchild.EndsWithin(10s));
  }

  // Refused twice: no start, and nothing left running.
  assignRefusals = 2;
  auto out = CreateOutputPipe();
  ASSERT_TRUE(out);
  ProcessSpec launch;
  launch.program = ChildHelper();
  launch.args = {"sleep"};
  launch.stdoutWriter = std::move(out->writer);
  auto process = ChildProcess::Start(std::move(launch));
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().find("cannot place the process in a job object: "), std::string::npos) << process.error();
  EXPECT_TRUE(ReadAllWithin(out->reader, 10s)) << "a child that was refused still runs";
  assignRefusals = 0;
}

TEST(WindowsProcessTree, AKillRightAfterTheStartLeavesNoPipeOpen) {
  // A console child that is ended while it is still setting up its console: under wine that console's
  // host (conhost.exe, the child's own child) inherits the output pipe and stays behind with it.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto child = StartHelper({"sleep"});
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 * 5));
    ASSERT_TRUE(child.process.Kill());
    ASSERT_TRUE(child.process.Wait());
    ASSERT_TRUE(ReadAllWithin(child.out, 10s)) << "the output pipe stayed open after the child ended";
  }
}

// ---- interrupting a pipe read ---------------------------------------------------------------------

TEST(WindowsPipeInterrupt, EndsABlockedReadWhileTheWriterIsStillOpen) {
  auto pipe = CreateOutputPipe();
  ASSERT_TRUE(pipe);
  char buffer[16];
  auto blocked = std::async(std::launch::async, [&] { return pipe->reader.Read(buffer); });
  ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout);  // nothing to read yet
  pipe->reader.Interrupt();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto result = blocked.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0u);
  // Later reads end at once, also with bytes waiting, and a second interrupt changes nothing.
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(pipe->writer.native()), "late", 4, &written, nullptr));
  pipe->reader.Interrupt();
  auto later = pipe->reader.Read(buffer);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 0u);
}

TEST(WindowsPipeInterrupt, EndsTheReadOfARunningChildsOutput) {
  auto child = StartHelper({"sleep"});
  char buffer[16];
  ASSERT_TRUE(child.out.Read(buffer));  // "sleeping": it runs and holds the writer
  auto blocked = std::async(std::launch::async, [&] { return child.out.Read(buffer); });
  std::this_thread::sleep_for(50ms);
  child.out.Interrupt();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get().value_or(99), 0u);
  EXPECT_TRUE(child.process.Kill());
}

TEST(WindowsPipeInterrupt, AnInterruptRacingTheReadNeverLeavesItBlocked) {
  // The read may not have reached the system yet when the interrupt comes: it must end all the same.
  for (int round = 0; round < 200; ++round) {
    auto pipe = CreateOutputPipe();
    ASSERT_TRUE(pipe);
    char buffer[16];
    auto read = std::async(std::launch::async, [&] { return pipe->reader.Read(buffer); });
    if (round % 2) std::this_thread::yield();
    pipe->reader.Interrupt();
    if (read.wait_for(5s) != std::future_status::ready) {
      pipe->writer.Close();  // lets the read end, so that the test can report instead of hanging
      FAIL() << "round " << round << ": the read stayed blocked";
    }
    EXPECT_EQ(read.get().value_or(99), 0u);
  }
}

// ---- stale agents: taskkill /IM nebula.exe /F --------------------------------------------------

TEST(WindowsStaleAgents, NothingToEndIsAnExitStatusError) {
  auto result = EndStaleAgents({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("exit status ")) << result.error();
}

TEST(WindowsStaleAgents, EndsARunningNebulaExe) {
  const auto folder = ChildHelper().parent_path() / "stale-agent";
  std::filesystem::create_directories(folder);
  const auto agent = folder / "nebula.exe";
  ASSERT_TRUE(CopyFileW(ChildHelper().c_str(), agent.c_str(), FALSE));
  auto out = CreateOutputPipe();
  ProcessSpec launch;
  launch.program = agent;
  launch.args = {"sleep"};
  launch.stdoutWriter = std::move(out->writer);
  auto process = ChildProcess::Start(std::move(launch));
  ASSERT_TRUE(process) << process.error();
  char buffer[16];
  ASSERT_TRUE(out->reader.Read(buffer));

  EXPECT_TRUE(EndStaleAgents({}));
  EXPECT_TRUE(process->Wait());  // it has ended (Windows gives exit code 1, wine 0)
  EXPECT_EQ(ReadAll(out->reader), "");
}

// ---- machine identity --------------------------------------------------------------------------

// Writes MachineGuid in the test prefix's registry and restores the original afterwards.
class MachineGuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = sizeof original_;
    hadOriginal_ = RegQueryValueExW(key_, L"MachineGuid", nullptr, &originalType_, reinterpret_cast<BYTE*>(original_),
                                    &size) == ERROR_SUCCESS;
    originalSize_ = size;
  }
  void TearDown() override {
    if (hadOriginal_)
      RegSetValueExW(key_, L"MachineGuid", 0, originalType_, reinterpret_cast<BYTE*>(original_), originalSize_);
    else
      RegDeleteValueW(key_, L"MachineGuid");
    RegCloseKey(key_);
  }
  void Put(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(key_, L"MachineGuid", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
  bool hadOriginal_ = false;
  DWORD originalType_ = 0, originalSize_ = 0;
  wchar_t original_[512] = {};
};

TEST_F(MachineGuidTest, StringValuesAreTakenVerbatimUpToTheFirstNul) {
  struct Case {
    DWORD type;
    std::wstring stored;  // as written, with its NULs
    std::string expected;
  };
  const Case cases[] = {
      {REG_SZ, std::wstring(L"3f2504e0-4f89-11d3-9a0c-0305e82c3301\0", 37), "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {REG_SZ, std::wstring(L"3f2504e0-4f89-11d3", 18), "3f2504e0-4f89-11d3"},       // no terminating NUL stored
      {REG_EXPAND_SZ, std::wstring(L"%SystemRoot%\\id\0", 16), "%SystemRoot%\\id"},  // not expanded
      {REG_SZ, std::wstring(L"before\0after\0", 13), "before"},
      {REG_SZ, std::wstring(L"\0", 1), ""},
  };
  for (const auto& c : cases) {
    Put(c.type, c.stored.data(), static_cast<DWORD>(c.stored.size() * sizeof(wchar_t)));
    auto id = ReadMachineId();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.expected);
  }
}

TEST_F(MachineGuidTest, OtherTypesAndAMissingValueAreErrors) {
  const DWORD number = 7;
  Put(REG_DWORD, &number, sizeof number);
  EXPECT_FALSE(ReadMachineId());
  const wchar_t multi[] = L"a\0b\0";
  Put(REG_MULTI_SZ, multi, sizeof multi);
  EXPECT_FALSE(ReadMachineId());
  RegDeleteValueW(key_, L"MachineGuid");
  auto missing = ReadMachineId();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("MachineGuid"), std::string::npos) << missing.error();
}

// ---- adapters ------------------------------------------------------------------------------------

TEST(WindowsAdapters, ListsTheLoopbackAdapterWithItsAddress) {
  auto adapters = ListAdapters();
  ASSERT_TRUE(adapters) << adapters.error();
  ASSERT_FALSE(adapters->empty());
  bool sawLoopback = false;
  for (const auto& adapter : *adapters) {
    EXPECT_FALSE(adapter.name.empty());
    for (const auto& address : adapter.addresses) {
      EXPECT_EQ(address.bytes.size(), address.family == AdapterAddress::Family::kIPv4 ? 4u : 16u);
      if (adapter.loopback && address.bytes == std::vector<std::uint8_t>{127, 0, 0, 1}) sawLoopback = true;
    }
  }
  EXPECT_TRUE(sawLoopback);
}

// ---- ping ----------------------------------------------------------------------------------------

TEST(WindowsPing, LoopbackAnswersEveryRequest) {
  PingOptions quick;
  quick.interval = 100ms;
  quick.deadline = 10s;
  EXPECT_TRUE(Ping("127.0.0.1", quick));
}

TEST(WindowsPing, AnEmptyTargetDoesNotResolve) { EXPECT_FALSE(Ping("")); }

// ---- shell open ----------------------------------------------------------------------------------

std::atomic<int> shellCalls{0};
std::atomic<int> processCalls{0};
std::wstring shellFile;
const wchar_t* shellVerb = L"unset";
BOOL shellResult = TRUE;

BOOL WINAPI FakeShellExecuteExW(SHELLEXECUTEINFOW* info) {
  ++shellCalls;
  shellFile = info->lpFile ? info->lpFile : L"";
  shellVerb = info->lpVerb;
  if (!shellResult) SetLastError(ERROR_FILE_NOT_FOUND);
  return shellResult;
}
BOOL WINAPI FakeCreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                               LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  ++processCalls;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(WindowsShellOpen, HostilePathGoesToTheShellAsOneFileName) {
  test::ImportHook shell("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&FakeShellExecuteExW));
  test::ImportHook process("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&FakeCreateProcessW));
  ASSERT_TRUE(shell.installed());
  const std::string hostile = "\\\\10.1.0.2\\share & calc.exe | del /q * > %TEMP%\\x ^ \"quoted\"";
  shellCalls = 0;
  processCalls = 0;
  shellResult = TRUE;
  EXPECT_TRUE(ShellOpen(hostile));
  EXPECT_EQ(shellCalls, 1);
  EXPECT_EQ(processCalls, 0);  // no cmd, no other program
  EXPECT_EQ(win::Narrow(shellFile.c_str()), hostile);
  EXPECT_EQ(shellVerb, nullptr);  // the default action
}

TEST(WindowsShellOpen, FailsOnlyWhenTheShellStartedNothing) {
  test::ImportHook shell("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&FakeShellExecuteExW));
  ASSERT_TRUE(shell.installed());
  shellResult = FALSE;
  auto result = ShellOpen("\\\\10.1.0.2");
  shellResult = TRUE;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("open \\\\10.1.0.2: ")) << result.error();
}

}  // namespace
}  // namespace orv::platform
