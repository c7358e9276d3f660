// end-processes FILE...: ends every running process whose executable is one of FILEs, in the order
// given, and waits until each has ended. The installer and the uninstaller run it for this install's
// program and agent before they replace or remove them. A process counts only when its image is that
// very file (same volume and file index), so another copy of the program or a nebula.exe elsewhere is
// never touched, however either path is spelt (case, short names).
// Exit status: 0 when none of them runs any more, 1 on a wrong command line, 2 when a process could
// not be ended or did not end in time.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "win_util.h"

namespace {

using orv::platform::win::Handle;
using orv::platform::win::LastErrorText;
using orv::platform::win::Narrow;

constexpr DWORD kEndTimeoutMs = 10'000;

struct FileId {
  DWORD volume = 0, indexHigh = 0, indexLow = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Ends the processes running `target`; false when one of them is left running.
bool EndProcessesOf(const std::wstring& target) {
  const std::optional<FileId> targetId = IdOf(target);
  if (!targetId) return true;  // nothing runs from a file that is not there
  const std::wstring name = target.substr(target.find_last_of(L"\\/") + 1);

  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    Say("cannot list processes: " + LastErrorText());
    return false;
  }
  bool allEnded = true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId() ||
        CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) != CSTR_EQUAL)
      continue;
    Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!process) continue;  // gone meanwhile, or beyond our rights and so not one this install started
    std::wstring image(32'768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    if (IdOf(image) != targetId) continue;

    const std::string label = std::to_string(entry.th32ProcessID) + " " + Narrow(image);
    if (!TerminateProcess(process.get(), 1) && WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
      Say("cannot end " + label + ": " + LastErrorText());
      allEnded = false;
      continue;
    }
    if (WaitForSingleObject(process.get(), kEndTimeoutMs) != WAIT_OBJECT_0) {
      Say("did not end in time: " + label);
      allEnded = false;
      continue;
    }
    Say("ended " + label);
  }
  return allEnded;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count < 2) {
    Say("usage: end-processes FILE...");
    return 1;
  }
  bool allEnded = true;
  for (int i = 1; i < count; ++i) allEnded = EndProcessesOf(args[i]) && allEnded;
  LocalFree(args);
  return allEnded ? 0 : 2;
}
