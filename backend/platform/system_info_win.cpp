/*
 * Asks ntdll for the version and the system for the native processor, then joins both into one
 * line, or gives a fixed text when the version cannot be had.
 */
#include <windows.h>

#include "system_info.h"

namespace orv::platform {

std::string OperatingSystemName() {
  // GetVersionEx answers what the manifest claims to support; RtlGetVersion tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  // Must be set before the call, since the size tells the function which structure it is filling.
  version.dwOSVersionInfoSize = sizeof version;
  if (rtlGetVersion == nullptr || rtlGetVersion(&version) != 0) return "Windows (version unknown)";
  SYSTEM_INFO system{};
  // GetSystemInfo would report x86 to a 32-bit process on an x64 machine.
  GetNativeSystemInfo(&system);
  const char* machine = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? " x64"
                        : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? " arm64"
                                                                                        : "";
  return "Windows " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
         " (build " + std::to_string(version.dwBuildNumber) + ")" + machine;
}

}  // namespace orv::platform
