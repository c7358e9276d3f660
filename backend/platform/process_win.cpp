// Child processes on Windows: CreateProcessW with an explicit list of the handles the child inherits
// (its NUL standard input and the two output pipes, nothing else even when other threads start
// processes at the same time), hidden window and CREATE_NO_WINDOW on request. Each child and everything
// it starts lives in a job object of its own that kills its processes when its last handle closes: Kill
// terminates the job, Wait ends what the process left behind, and if this program dies the system
// closes the handle and so ends the tree.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "process.h"
#include "win_util.h"
#include "windows_args.h"

namespace orv::platform {
namespace {

HANDLE AsHandle(const PipeEnd& end) { return reinterpret_cast<HANDLE>(end.native()); }

// A duplicate of `source`; an inheritable one is the child's copy, ours stay non-inheritable.
std::expected<win::Handle, std::string> Duplicate(HANDLE source, bool inheritable) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, inheritable, DUPLICATE_SAME_ACCESS))
    return std::unexpected("duplicate handle: " + win::LastErrorText());
  return win::Handle(copy);
}

std::expected<win::Handle, std::string> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return std::unexpected("open NUL: " + win::LastErrorText());
  return win::Handle(nul);
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST needs an attribute list that outlives CreateProcessW.
class AttributeList {
 public:
  static std::expected<AttributeList, std::string> ForHandles(std::vector<HANDLE> handles) {
    AttributeList list;
    list.handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return std::unexpected("attribute list: " + win::LastErrorText());
    list.initialised_ = true;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.handles_.data(),
                                   list.handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected("attribute list: " + win::LastErrorText());
    return list;
  }
  AttributeList(AttributeList&& other) noexcept
      : storage_(std::move(other.storage_)),
        handles_(std::move(other.handles_)),
        initialised_(std::exchange(other.initialised_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  AttributeList() = default;
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> handles_;  // the list points into this vector
  bool initialised_ = false;
};

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = other.Take();
  }
  return *this;
}

void PipeEnd::Close() {
  if (native_ == kInvalid) return;
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, kInvalid)));
}

// Interrupt cancels a Read blocked on another thread with CancelIoEx, which also cancels synchronous
// I/O of other threads of this process (Vista and later; wine does the same). The pipe stays an
// ordinary synchronous anonymous pipe, as children expect, and no thread polls. The alternatives were
// worse: PeekNamedPipe polling wakes up all the agent's life and delays lines; DisconnectNamedPipe or
// PeekNamedPipe from the interrupting thread would wait behind the blocked read, because a synchronous
// handle serialises its I/O. A Read announces itself before it blocks, so that Interrupt can cancel
// again until it has left: a cancel that comes just before the read reaches the kernel finds nothing.
std::expected<std::size_t, std::string> PipeReader::Read(std::span<char> buffer) {
  if (!end_.IsOpen()) return std::unexpected("read from a closed pipe");
  ++readsInProgress_;
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{readsInProgress_};
  if (interrupted_) return 0;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (ReadFile(AsHandle(end_), buffer.data(), want, &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;  // every writer has closed its end
  if (error == ERROR_OPERATION_ABORTED && interrupted_) return 0;
  return std::unexpected(win::ErrorText(error));
}

void PipeReader::Interrupt() {
  interrupted_ = true;
  if (!end_.IsOpen()) return;
  // A cancelled read leaves at once; the limit only guards against a driver that ignores the cancel.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readsInProgress_ > 0 && std::chrono::steady_clock::now() < giveUp) {
    CancelIoEx(AsHandle(end_), nullptr);
    if (readsInProgress_ == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<OutputPipe, std::string> CreateOutputPipe() {
  HANDLE read = nullptr, write = nullptr;
  // Neither end is inheritable; Start hands the child an inheritable copy of the writer.
  if (!CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(win::LastErrorText());
  return OutputPipe{PipeReader(PipeEnd(reinterpret_cast<std::intptr_t>(read))),
                    PipeEnd(reinterpret_cast<std::intptr_t>(write))};
}

struct ChildProcess::State {
  std::mutex mutex;
  win::Handle process;
  win::Handle job;  // the process and everything it starts
  DWORD id = 0;
  bool collected = false;
  bool released = false;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { Release(); }

namespace {

std::expected<win::Handle, std::string> CreateKillOnCloseJob() {
  win::Handle job(CreateJobObjectW(nullptr, nullptr));  // unnamed, and never inherited
  if (!job) return std::unexpected("job object: " + win::LastErrorText());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return std::unexpected("job object: " + win::LastErrorText());
  return job;
}

struct Launched {
  win::Handle process;
  win::Handle thread;
  DWORD id = 0;
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::Start(ProcessSpec launch) {
  // The parent's copies of the writers are closed on every path, so readers see the end of stream.
  PipeEnd stdoutWriter = std::move(launch.stdoutWriter);
  PipeEnd stderrWriter = std::move(launch.stderrWriter);

  const std::string program = win::Narrow(launch.program.wstring());
  for (const auto& arg : launch.args)
    if (arg.find('\0') != std::string::npos) return std::unexpected(program + ": argument contains a NUL character");

  auto stdinNul = OpenNul(GENERIC_READ);
  if (!stdinNul) return std::unexpected(stdinNul.error());
  // An output the caller does not collect goes to NUL.
  auto childOutput = [](const PipeEnd& writer) {
    return writer.IsOpen() ? Duplicate(AsHandle(writer), true) : OpenNul(GENERIC_WRITE);
  };
  auto childStdout = childOutput(stdoutWriter);
  if (!childStdout) return std::unexpected(childStdout.error());
  auto childStderr = childOutput(stderrWriter);
  if (!childStderr) return std::unexpected(childStderr.error());
  stdoutWriter.Close();
  stderrWriter.Close();

  auto attributes = AttributeList::ForHandles({stdinNul->get(), childStdout->get(), childStderr->get()});
  if (!attributes) return std::unexpected(attributes.error());
  auto job = CreateKillOnCloseJob();
  if (!job) return std::unexpected(program + ": " + job.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdinNul->get();
  startup.StartupInfo.hStdOutput = childStdout->get();
  startup.StartupInfo.hStdError = childStderr->get();
  startup.lpAttributeList = attributes->get();
  // Suspended until it is in the job, so that nothing it starts can escape.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (launch.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }

  const std::wstring application = launch.program.wstring();
  const std::wstring commandLine = win::Widen(WindowsCommandLine(program, launch.args));
  auto create = [&](DWORD extraFlags) -> std::expected<Launched, std::string> {
    std::wstring mutableLine = commandLine;  // CreateProcessW may write into it
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags | extraFlags, nullptr,
                        nullptr, &startup.StartupInfo, &info))
      return std::unexpected(program + ": " + win::LastErrorText());
    return Launched{win::Handle(info.hProcess), win::Handle(info.hThread), info.dwProcessId};
  };
  auto contain = [&](Launched& child) -> std::expected<void, std::string> {
    if (AssignProcessToJobObject(job->get(), child.process.get())) return {};
    const DWORD error = GetLastError();
    TerminateProcess(child.process.get(), 1);  // it never ran
    return std::unexpected(program + ": cannot place the process in a job object: " + win::ErrorText(error));
  };

  auto child = create(0);
  if (!child) return std::unexpected(child.error());
  if (auto contained = contain(*child); !contained) {
    // Jobs nest from Windows 8 on. Before, a program that already runs in a job can contain its child
    // only when that job lets the child leave it.
    child = create(CREATE_BREAKAWAY_FROM_JOB);
    if (!child) return std::unexpected(contained.error());
    if (auto again = contain(*child); !again) return std::unexpected(again.error());
  }
  if (ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
    const std::string error = win::LastErrorText();
    TerminateJobObject(job->get(), 1);
    return std::unexpected(program + ": " + error);
  }

  auto state = std::make_unique<State>();
  state->process = std::move(child->process);
  state->job = std::move(*job);
  state->id = child->id;
  return ChildProcess(std::move(state));
}

std::int64_t ChildProcess::Id() const { return state_ ? state_->id : -1; }

std::expected<ExitStatus, std::string> ChildProcess::Wait() {
  if (!state_) return std::unexpected("no process");
  win::Handle waitable;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->released) return std::unexpected("process released");
    if (state_->collected) return std::unexpected("wait: process already collected");
    // A copy of our own, so that Release on another thread cannot close the handle we wait on.
    auto copy = Duplicate(state_->process.get(), false);
    if (!copy) return std::unexpected("wait: " + copy.error());
    waitable = std::move(*copy);
  }
  if (WaitForSingleObject(waitable.get(), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected("wait: " + win::LastErrorText());
  DWORD code = 0;
  if (!GetExitCodeProcess(waitable.get(), &code)) return std::unexpected("wait: " + win::LastErrorText());
  {
    std::lock_guard lock(state_->mutex);
    // What the process started and left running (holding its output pipes, perhaps) ends with it.
    if (!state_->released) TerminateJobObject(state_->job.get(), 1);
    state_->collected = true;
  }
  ExitStatus status;
  status.exitCode = static_cast<int>(code);
  status.text = "exit status " + std::to_string(code);
  return status;
}

std::expected<void, std::string> ChildProcess::Kill() {
  if (!state_) return std::unexpected("no process");
  std::lock_guard lock(state_->mutex);
  if (state_->released) return std::unexpected("process released");
  if (state_->collected) return std::unexpected("process already finished");
  const bool ended = WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0;
  // The whole tree, also when the process itself has already ended and left children behind.
  if (!TerminateJobObject(state_->job.get(), 1)) return std::unexpected(win::LastErrorText());
  if (ended) return std::unexpected("process already finished");
  return {};
}

bool ChildProcess::HasEnded(std::chrono::milliseconds wait) const {
  if (!state_) return true;
  win::Handle waitable;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->collected || state_->released) return true;
    // A copy of our own, so that Release on another thread cannot close the handle we wait on.
    auto copy = Duplicate(state_->process.get(), false);
    if (!copy) return false;
    waitable = std::move(*copy);
  }
  return WaitForSingleObject(waitable.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

void ChildProcess::Release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->released) return;
  state_->released = true;
  if (state_->job) TerminateJobObject(state_->job.get(), 1);
  state_->job.Close();
  state_->process.Close();
}

std::string ExecutableFileName(std::string_view stem) { return std::string(stem) + ".exe"; }

}  // namespace orv::platform
