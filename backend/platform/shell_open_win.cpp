// Hands a path to the Windows shell with ShellExecuteExW, as one file name: no command interpreter
// sees it, so characters such as & | < > ^ % in a path that came from a NAS reply are just part of
// the name. (Starting `cmd /c start <path>` would let such a path run commands with our rights.)
#include <objbase.h>
#include <shellapi.h>

#include "shell_open.h"
#include "win_util.h"

namespace orv::platform {

namespace {

// The shell may use COM; each call sets up its own apartment and leaves none behind on the pool
// thread it ran on, which goes on to other calls.
struct ComApartment {
  HRESULT result;
  ComApartment() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

}  // namespace

std::expected<void, std::string> ShellOpen(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected("path contains a NUL character");
  ComApartment apartment;
  const std::wstring file = win::Widen(path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Return only once the shell has taken the path over; this thread may end, or run another call,
  // right after.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = nullptr;  // the default action: Explorer for a folder or \\host
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected("open " + path + ": " + win::LastErrorText());
  return {};
}

std::expected<void, std::string> OpenFolder(const std::filesystem::path& folder) {
  ComApartment apartment;
  const std::wstring file = std::filesystem::absolute(folder).wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"explore";  // a folder window of Explorer, whatever the folder's default action
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected("open " + win::Narrow(file) + ": " + win::LastErrorText());
  return {};
}

}  // namespace orv::platform
