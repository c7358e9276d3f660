// A small console program that the Windows platform tests start as a child: it reports what it was
// given (arguments, window settings, standard handles, inherited handles) or behaves as asked.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Write(HANDLE out, const std::string& text) {
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring mode = argc > 1 ? argv[1] : L"";

  if (mode == L"args") {  // each argument after the mode, one per line, between brackets
    for (int i = 2; i < argc; ++i) Write(out, "[" + Utf8(argv[i]) + "]\n");
    return 0;
  }
  if (mode == L"report") {
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    char stdinByte = 0;
    DWORD got = 0;
    const BOOL read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &stdinByte, 1, &got, nullptr);
    Write(out, "show-flag=" + std::to_string((startup.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0) + "\n");
    Write(out, "show=" + std::to_string(startup.wShowWindow) + "\n");
    Write(out, "stdin-empty=" + std::to_string(read && got == 0 ? 1 : 0) + "\n");
    return 0;
  }
  if (mode == L"handle" && argc > 3) {
    // Was the parent's event handed on? A valid handle at the parent's value is not enough: that
    // number may name another object here. Compare with the event opened by its name, and check the
    // value first, so that the handle opened here cannot take it.
    const auto value = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    if (!GetHandleInformation(value, &flags)) {
      Write(out, "absent\n");
      return 0;
    }
    // Windows 10's CompareObjectHandles is in kernelbase.dll; mingw's kernel32 library lacks it.
    using CompareObjects = BOOL(WINAPI*)(HANDLE, HANDLE);
    const auto compare = reinterpret_cast<CompareObjects>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    const HANDLE named = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (!compare || !named) {
      Write(out, "cannot tell\n");
    } else {
      Write(out, compare(value, named) ? "inherited\n" : "absent\n");
    }
    if (named) CloseHandle(named);
    return 0;
  }
  if (mode == L"streams") {
    Write(out, "to stdout\n");
    Write(err, "to stderr\n");
    return 0;
  }
  if (mode == L"sleep") {  // bounded, in case a test forgets to end it
    Write(out, "sleeping\n");
    Sleep(60000);
    return 0;
  }
  if (mode == L"tree" && argc > 2) {
    // Starts a child of its own ("sleep") that shares this process's output, says its process id, then
    // exits or sleeps as asked: a process that leaves a descendant behind.
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring commandLine = L"child_helper.exe sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info)) {
      Write(err, "cannot start the grandchild\n");
      return 3;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    Write(out, "grandchild " + std::to_string(info.dwProcessId) + "\n");
    if (std::wstring(argv[2]) == L"sleep") Sleep(60000);
    return 0;
  }
  if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  Write(err, "unknown mode\n");
  return 2;
}
