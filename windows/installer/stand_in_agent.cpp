// The nebula.exe of the test installer: like the agent with a configuration, it runs until it is
// ended. With "-ready FILE" it first writes its process id into FILE, so that a test can wait for the
// moment it really runs. Every other argument (the agent's "-config PATH") is accepted and ignored.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; args && i + 1 < count; ++i) {
    if (std::wstring(args[i]) != L"-ready") continue;
    // Written beside it and renamed, so that FILE never exists half-written.
    const std::wstring ready = args[i + 1], partial = ready + L".partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    const bool wrote = WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    if (!wrote || written != pid.size() || !MoveFileExW(partial.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING))
      return 3;
  }
  if (args) LocalFree(args);
  for (;;) Sleep(INFINITE);
}
