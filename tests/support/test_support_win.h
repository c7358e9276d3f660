#pragma once
// The Windows half of test_support.h (which includes it): children and threads from a Toolhelp
// snapshot, handle counts, pipe writes and the environment.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cwchar>

namespace orv::test {

inline std::int64_t ProcessId() { return GetCurrentProcessId(); }

namespace detail {

class Snapshot {
 public:
  explicit Snapshot(DWORD what) : handle_(CreateToolhelp32Snapshot(what, 0)) {}
  ~Snapshot() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

inline ULONGLONG CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace detail

// This process's running children. A process id can be reused, so a process that names us as its
// parent but is older than we are is not ours. conhost.exe is left out: Windows attaches a console
// host to a console program as that program's child, whatever the program itself starts.
inline ChildCounts CountChildren() {
  ChildCounts counts;
  const DWORD self = GetCurrentProcessId();
  const ULONGLONG selfCreated = detail::CreationTime(GetCurrentProcess());
  detail::Snapshot snapshot(TH32CS_SNAPPROCESS);
  if (snapshot.get() == INVALID_HANDLE_VALUE) return counts;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != self || _wcsicmp(entry.szExeFile, L"conhost.exe") == 0) continue;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      const bool older = detail::CreationTime(process) < selfCreated;
      CloseHandle(process);
      if (older) continue;
    }
    ++counts.running;
  }
  return counts;
}

// Open handles of this process to processes, threads and files (pipes are files): the kinds that a
// run of the agent makes. Other kinds are left out because the threads library makes events lazily
// for locks that are contended, and such a lock may outlive what a test measures. The handle values
// are probed (they are multiples of 4, and a test process has few); wine's GetProcessHandleCount is a
// stub that reports 0.
// Whether this test runs under wine rather than on Windows itself.
inline bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Whether process `pid` (not necessarily our child) still runs.
inline bool ProcessRuns(std::int64_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

inline int CountOpenHandles() {
  int count = 0;
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    alignas(8) unsigned char buffer[512] = {};
    ULONG length = 0;
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) < 0) continue;
    const auto& type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
    const std::wstring_view name(type.Buffer, type.Length / sizeof(wchar_t));
    if (name == L"Process" || name == L"Thread" || name == L"File") ++count;
  }
  return count;
}

// This program's own threads: those that start in its executable's code (std::thread's start routine
// is linked in). The system's pool workers start in ntdll and come and go as they please (WinHTTP and
// wine use them), so they are left out.
inline int CountThreads() {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto* end = base + headers->OptionalHeader.SizeOfImage;
  const DWORD self = GetCurrentProcessId();
  detail::Snapshot snapshot(TH32CS_SNAPTHREAD);
  if (snapshot.get() == INVALID_HANDLE_VALUE) return -1;
  int threads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;  // ended since the snapshot
    const unsigned char* start = nullptr;
    const NTSTATUS status =
        NtQueryInformationThread(thread, ThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
    CloseHandle(thread);
    if (status >= 0 && start >= base && start < end) ++threads;
  }
  return threads;
}

// One write to a pipe's writing end (a native handle of platform::PipeEnd); the count or -1.
inline long WriteToPipe(std::intptr_t writer, std::string_view bytes) {
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(writer), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return -1;
  return static_cast<long>(written);
}

// The process environment itself, which children inherit and the platform layer reads.
inline std::wstring WideFromUtf8(std::string_view text) {
  std::wstring wide(text.size(), L'\0');
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                       static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(size > 0 ? size : 0));
  return wide;
}
inline void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(WideFromUtf8(name).c_str(), WideFromUtf8(value).c_str());
}
inline void UnsetEnv(const char* name) { SetEnvironmentVariableW(WideFromUtf8(name).c_str(), nullptr); }

}  // namespace orv::test
