// Environment of the Windows host. Everything is read through the wide-character API and handed on
// as UTF-8, so a user folder such as C:\Users\张伟 survives unchanged.
#include <vector>

#include "env.h"
#include "win_util.h"

namespace orv::platform {

namespace {

std::wstring WideEnv(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};  // unset or empty
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: length counts the terminating NUL
  }
}

}  // namespace

std::string GetEnv(const char* name) { return win::Narrow(WideEnv(win::Widen(name).c_str())); }

std::string HomeDir() { return GetEnv("USERPROFILE"); }

std::string AppDataDir() { return GetEnv("AppData"); }

std::filesystem::path ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);  // truncated: long path
  }
}

}  // namespace orv::platform
