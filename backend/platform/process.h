#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::platform {

// Owning wrapper of one end of a pipe. The native handle (a file descriptor, or a HANDLE cast to an
// integer) stays opaque here so that no platform header leaks into the core.
//
// Threads: one thread at a time; hand it over by moving it.
class PipeEnd {
 public:
  static constexpr std::intptr_t kInvalid = -1;

  PipeEnd() = default;
  explicit PipeEnd(std::intptr_t native) : native_(native) {}
  PipeEnd(PipeEnd&& other) noexcept : native_(other.Take()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }

  bool IsOpen() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  // Gives up ownership without closing.
  std::intptr_t Take() { return std::exchange(native_, kInvalid); }
  // Idempotent.
  void Close();

 private:
  std::intptr_t native_ = kInvalid;
};

// The parent's reading end of a pipe that a child writes into.
//
// Threads: Read on one thread at a time; Interrupt on any thread; moving it, Close and the destructor
// on the owner's thread while no other thread uses it.
class PipeReader {
 public:
  PipeReader() = default;
  // `wake` is what Interrupt signals where the platform needs one (POSIX: an eventfd);
  // CreateOutputPipe makes both.
  PipeReader(PipeEnd end, PipeEnd wake) : end_(std::move(end)), wake_(std::move(wake)) {}
  explicit PipeReader(PipeEnd end) : end_(std::move(end)) {}
  // A reader may be moved while no other thread uses it; an interrupted one stays interrupted.
  PipeReader(PipeReader&& other) noexcept
      : end_(std::move(other.end_)), wake_(std::move(other.wake_)), interrupted_(other.interrupted_.load()) {}
  PipeReader& operator=(PipeReader&& other) noexcept {
    end_ = std::move(other.end_);
    wake_ = std::move(other.wake_);
    interrupted_ = other.interrupted_.load();
    return *this;
  }

  // Blocks until bytes arrive. 0 means the end of the stream: every writer has closed its end, or
  // Interrupt was called.
  std::expected<std::size_t, std::string> Read(std::span<char> buffer);
  // Makes a Read blocked on another thread, and every later Read, return the end of the stream soon,
  // even while some process still holds a writing end. Safe from any thread, any number of times;
  // the reader must not be moved or destroyed while another thread uses it.
  void Interrupt();
  bool IsOpen() const { return end_.IsOpen(); }
  void Close() { end_.Close(); }

 private:
  PipeEnd end_;
  PipeEnd wake_;  // POSIX: the eventfd that Interrupt writes to
  // Windows: shared by Read and Interrupt on different threads.
  std::atomic<bool> interrupted_{false};
  std::atomic<int> readsInProgress_{0};
};

// A pipe for a child's output: the child gets `writer` (see ProcessSpec), the parent reads `reader`.
// Neither end is inherited by any child unless handed over explicitly.
struct OutputPipe {
  PipeReader reader;
  PipeEnd writer;
};
std::expected<OutputPipe, std::string> CreateOutputPipe();

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name; quoted as the platform needs
  // The child's standard output and standard error. Start hands them to the child and closes the
  // parent's copies, so that the reader sees the end of the stream when the child has ended.
  PipeEnd stdoutWriter;
  PipeEnd stderrWriter;
  // Windows: show state hidden and CREATE_NO_WINDOW. Ignored where programs have no console window.
  bool hideWindow = true;
  // End every descendant with the child, also one that left its process group and session (a
  // daemon): on Kill, on Release, and when the child ends by itself. Linux: the child runs under a
  // keeper process of its own, a subreaper, whose id is then Id(). Windows: every child's tree is in a
  // job object anyway. Not for a child whose descendants must live on, such as a file manager.
  bool endDescendants = false;
};

// How a child ended.
struct ExitStatus {
  int exitCode = 0;  // meaningful when signal == 0
  int signal = 0;    // POSIX: the signal that ended it, else 0
  // "exit status N", or "signal: <name>" such as "signal: killed". Callers show "<nil>" for Success().
  std::string text;
  bool Success() const { return signal == 0 && exitCode == 0; }
};

// A started child process together with every process it starts: its tree. Its standard input is the
// null device; it inherits the environment, the current directory and nothing but the handles it is
// given. The tree is contained (POSIX: a process group of its own, which a descendant can leave unless
// ProcessSpec::endDescendants holds; Windows: a job object that ends its processes when its last
// handle closes, also when this program dies), so that Kill, and the end of the process itself, end
// the whole tree: no descendant keeps running, or keeps an output pipe open, after the process it came
// from. Wait may block on one thread while Kill is called from another; the object serialises them so
// that Kill never reaches a process that Wait has already collected.
//
// Threads: Wait on one thread, once; Id, HasEnded, Kill and Release on any thread while the object
// lives; Start, moving it and the destructor on the owner's thread while no other thread uses it.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> Start(ProcessSpec launch);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // Release()

  // The system's process id.
  std::int64_t Id() const;

  // Blocks until the process has ended, ends what is left of its tree, and collects it. Call from one
  // thread only, once.
  std::expected<ExitStatus, std::string> Wait();

  // Whether the process itself has ended (collected or not), waiting up to `wait` for it to; its tree
  // may still be being ended.
  bool HasEnded(std::chrono::milliseconds wait = {}) const;

  // Ends the process and its tree forcibly (POSIX: SIGKILL to the group, or with endDescendants to the
  // process and then to every descendant, through its keeper; Windows: the job terminated, exit code
  // 1) without waiting. An error when the process has already been collected or released.
  std::expected<void, std::string> Kill();

  // Ends the tree if it still runs (a child never outlives the object that owns it), then gives up the
  // handle without waiting; later Wait and Kill fail. Idempotent. (POSIX: a child that is released
  // without having been waited for stays a zombie until exit.)
  void Release();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The platform's file name for a program: "nebula" → "nebula" (POSIX) or "nebula.exe" (Windows).
std::string ExecutableFileName(std::string_view stem);

}  // namespace orv::platform
