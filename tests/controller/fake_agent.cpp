// A stand-in for the overlay agent. Called as `fake_agent -config <file>`, it acts out the lines of
// <file> that begin with "# fake: " (YAML comments, so the same file can also carry a certificate):
//   out TEXT        TEXT and "\n" on standard output      outcr TEXT   TEXT and "\r\n"
//   outraw TEXT     TEXT without a line end                err TEXT     TEXT and "\n" on standard error
//   errraw TEXT     TEXT on standard error, no line end
//   flooderr N      N bytes of 100-byte lines ("x…x\n") on standard error
//   longout N       one line of N bytes plus "\n" on standard output
//   sleep MS        pause                                  hang         pause until ended
//   exit CODE       end with CODE                          crash        end the way a crash does:
//                                                          POSIX by SIGSEGV, Windows by an access violation
//   closeout        close standard output (standard error stays open)
//   closeerr        close standard error
//   orphan          start a child that inherits both outputs and runs until ended; writes
//                   "orphan <pid>" on standard output
//   escape          (POSIX) the same, but the child leaves the agent's process group and session;
//                   writes "escaped <pid>"
//   daemon FILE     (POSIX) start a daemon the usual way (fork, setsid, fork again, the middle process
//                   exits): it holds both outputs and runs until ended; its pid is in FILE before the
//                   next verb runs
//   report HANDLE EVENT FILE  (Windows) write to FILE what the agent was given: its arguments,
//                   whether its standard input is the null device, and whether the handle value HANDLE
//                   (a number) is an inherited handle of the named event EVENT
// Without a script it behaves like an agent that runs until it is ended; `fake_agent -hang` does only
// that.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Stream { kOut, kErr };

#ifdef _WIN32
HANDLE Native(Stream stream) { return GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

void WriteAll(Stream stream, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(Native(stream), text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
      std::exit(120);
    done += n;
  }
}

void CloseOut() { CloseHandle(Native(Stream::kOut)); }
void CloseErr() { CloseHandle(Native(Stream::kErr)); }

// A copy of this program running `-hang`, with our standard handles.
unsigned long StartChild(bool /*leaveGroup*/) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"fake_agent -hang";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = Native(Stream::kOut);
  startup.hStdError = Native(Stream::kErr);
  for (HANDLE h : {startup.hStdOutput, startup.hStdError})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    std::exit(121);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// Without a handler Windows ends a process on an unhandled exception with the exception code as its
// exit code; the filter only keeps the error reporting (or wine's debugger) out of the way.
[[noreturn]] void Crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// The arguments as the command line carries them, in UTF-8 (main's narrow ones use the ANSI code page).
std::vector<std::string> Arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return args;
}

void Report(const std::vector<std::string>& args, const std::string& what) {
  const auto blank = what.find(' ');
  const auto value = static_cast<std::uintptr_t>(std::stoull(what.substr(0, blank)));
  const auto nameEnd = what.find(' ', blank + 1);
  const std::string event = what.substr(blank + 1, nameEnd - blank - 1);
  std::string text = args[1] + "|" + args[2] + "|" + std::to_string(args.size() - 1) + "\n";
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char byte = 0;
  DWORD got = 1;
  const bool nul = GetFileType(input) == FILE_TYPE_CHAR && ReadFile(input, &byte, 1, &got, nullptr) && got == 0;
  text += nul ? "NUL\n" : "not NUL\n";
  // The value alone could name one of this process's own handles: compare the objects. The value is
  // checked first, so that opening the event cannot be what makes it valid.
  const HANDLE candidate = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  std::string verdict = "absent\n";
  if (GetHandleInformation(candidate, &flags)) {
    // Windows 10's CompareObjectHandles is in kernelbase.dll; mingw's kernel32 library lacks it.
    using CompareObjects = BOOL(WINAPI*)(HANDLE, HANDLE);
    const auto compare = reinterpret_cast<CompareObjects>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    const HANDLE named = OpenEventA(SYNCHRONIZE, FALSE, event.c_str());
    if (!compare || !named)
      verdict = "cannot tell\n";  // never a silent "absent"
    else if (compare(candidate, named))
      verdict = "inherited\n";
    if (named) CloseHandle(named);
  }
  text += verdict;
  const std::u8string file(what.begin() + static_cast<std::ptrdiff_t>(nameEnd) + 1, what.end());
  std::ofstream(std::filesystem::path(file), std::ios::binary) << text;
}

void StartDaemon(const std::string&) {
  std::fprintf(stderr, "fake agent: daemon is for POSIX\n");
  std::exit(2);
}
#else
void WriteAll(Stream stream, const std::string& text) {
  const int fd = stream == Stream::kOut ? 1 : 2;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(120);
    done += static_cast<std::size_t>(n);
  }
}

void CloseOut() { ::close(1); }
void CloseErr() { ::close(2); }

[[noreturn]] void Hang();

unsigned long StartChild(bool leaveGroup) {
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(121);
  if (pid == 0) {
    if (leaveGroup) ::setsid();
    Hang();
  }
  return static_cast<unsigned long>(pid);
}

[[noreturn]] void Crash() {
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

// The middle process writes the daemon's pid (to a temporary file renamed into place, so that a
// reader never sees a part of it) and exits; the agent waits for that, so the file is there when the
// agent goes on.
void StartDaemon(const std::string& pidFile) {
  const pid_t middle = ::fork();
  if (middle < 0) std::exit(121);
  if (middle == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon < 0) ::_exit(121);
    if (daemon == 0) Hang();
    const std::string temporary = pidFile + ".part";
    std::ofstream(temporary) << daemon;
    std::filesystem::rename(temporary, pidFile);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(middle, &status, 0) != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(121);
}

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void Report(const std::vector<std::string>&, const std::string&) {
  std::fprintf(stderr, "fake agent: report is for Windows\n");
  std::exit(2);
}
#endif

[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = Arguments(argc, argv);
  if (args.size() == 2 && args[1] == "-hang") Hang();
  if (args.size() != 3 || args[1] != "-config") {
    std::fprintf(stderr, "usage: fake_agent -config <file>\n");
    return 2;
  }
  const std::u8string path(args[2].begin(), args[2].end());
  std::ifstream script{std::filesystem::path(path)};
  std::string line;
  const std::string prefix = "# fake: ";
  while (std::getline(script, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    line.erase(0, prefix.size());
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out")
      WriteAll(Stream::kOut, arg + "\n");
    else if (verb == "outcr")
      WriteAll(Stream::kOut, arg + "\r\n");
    else if (verb == "outraw")
      WriteAll(Stream::kOut, arg);
    else if (verb == "err")
      WriteAll(Stream::kErr, arg + "\n");
    else if (verb == "errraw")
      WriteAll(Stream::kErr, arg);
    else if (verb == "flooderr") {
      std::string chunk;
      for (int i = 0; i < 100; ++i) chunk += std::string(99, 'x') + "\n";
      for (long left = std::stol(arg); left > 0; left -= static_cast<long>(chunk.size()))
        WriteAll(Stream::kErr,
                 left >= static_cast<long>(chunk.size()) ? chunk : chunk.substr(0, static_cast<std::size_t>(left)));
    } else if (verb == "longout")
      WriteAll(Stream::kOut, std::string(std::stoul(arg), 'L') + "\n");
    else if (verb == "sleep")
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    else if (verb == "hang")
      Hang();
    else if (verb == "exit")
      return std::stoi(arg);
    else if (verb == "closeout")
      CloseOut();
    else if (verb == "closeerr")
      CloseErr();
    else if (verb == "orphan")
      WriteAll(Stream::kOut, "orphan " + std::to_string(StartChild(false)) + "\n");
    else if (verb == "escape")
      WriteAll(Stream::kOut, "escaped " + std::to_string(StartChild(true)) + "\n");
    else if (verb == "daemon")
      StartDaemon(arg);
    else if (verb == "crash")
      Crash();
    else if (verb == "report")
      Report(args, arg);
    else {
      std::fprintf(stderr, "fake agent: unknown verb %s\n", verb.c_str());
      return 2;
    }
  }
  Hang();
}
