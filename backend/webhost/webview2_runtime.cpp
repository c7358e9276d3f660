// The WebView2 runtime: finding the installed one, its version check, Microsoft's installer (downloaded,
// its signature checked, started) and loading the runtime for the window.
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <urlmon.h>
// clang-format on

#include "webview2_runtime.h"

#include <optional>
#include <utility>

#include "env.h"
#include "webview2_com_util.h"
#include "win_registry.h"
#include "win_util.h"

namespace orv::webhost {

using platform::win::ErrorText;
using platform::win::HresultText;
using platform::win::Narrow;

namespace {

// ---- runtime lookup ------------------------------------------------------------------------------

constexpr const wchar_t* kRuntimeClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A value the runtime's installer records (in the 32-bit view), empty when it cannot be read.
std::wstring ReadRuntimeValue(HKEY hive, const std::wstring& subkey, const wchar_t* name) {
  return platform::win::ReadRegistryString(hive, subkey.c_str(), name, platform::win::RegistryView::k32Bit,
                                           platform::win::ExpandableString::kExpanded)
      .value_or(std::wstring());
}

// Whether this process runs with administrator rights (elevated).
bool Elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
  CloseHandle(token);
  return elevated;
}

// The installed Evergreen runtime as the registry records it: its version and its folder, both from
// the same hive, the machine's first. The user's hive counts only when the program is not elevated:
// it is writable by anything the same user runs unelevated, so a runtime folder named there could
// make an elevated program load a DLL of that program's choosing. The version check and the loading
// use this one lookup, so the runtime that passed the check is the one that is loaded.
struct InstalledRuntime {
  std::string version;
  std::wstring folder;
};
std::optional<InstalledRuntime> FindInstalledRuntime() {
  const std::wstring clients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId;
  const std::wstring state = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeClientId;
  const bool elevated = Elevated();
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (hive == HKEY_CURRENT_USER && elevated) break;
    const std::string version = Narrow(ReadRuntimeValue(hive, clients, L"pv"));
    if (version.empty() || version == "0.0.0.0") continue;  // not installed in this hive
    return InstalledRuntime{version, ReadRuntimeValue(hive, state, L"EBWebView")};
  }
  return std::nullopt;
}

std::filesystem::path ExecutableFolder() { return platform::ExecutablePath().parent_path(); }

// ---- bootstrapper --------------------------------------------------------------------------------

constexpr const wchar_t* kBootstrapperUrl = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The downloaded installer runs with our (administrator) rights: only when its Authenticode signature
// is valid and was made by Microsoft. The file is read through `file`, the handle that stays open
// until the installer has started.
std::expected<void, std::string> CheckMicrosoftSignature(const std::filesystem::path& path, HANDLE file) {
  const std::wstring name = path.wstring();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = name.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::string signer;
  if (verdict == ERROR_SUCCESS) {
    if (auto* provider = WTHelperProvDataFromStateData(trust.hWVTStateData)) {
      if (auto* signerInfo = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
          signerInfo && signerInfo->csCertChain > 0 && signerInfo->pasCertChain) {
        wchar_t signerName[256] = {};
        CertGetNameStringW(signerInfo->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signerName,
                           static_cast<DWORD>(std::size(signerName)));
        signer = Narrow(signerName);
      }
    }
  }
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (verdict != ERROR_SUCCESS) return std::unexpected("the downloaded installer's signature is not valid");
  if (signer != "Microsoft Corporation")
    return std::unexpected("the downloaded installer is signed by \"" + signer + "\", not Microsoft");
  return {};
}

// Downloads and runs Microsoft's bootstrapper. An error when it could not be downloaded or started;
// its exit code otherwise.
std::expected<std::uint32_t, std::string> RunBootstrapper() {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
  const auto installer = std::filesystem::path(temp) / L"MicrosoftEdgeWebview2Setup.exe";
  if (const HRESULT hr = URLDownloadToFileW(nullptr, kBootstrapperUrl, installer.c_str(), 0, nullptr); FAILED(hr))
    return std::unexpected("download of the WebView2 installer failed: " + HresultText(hr));
  struct Remove {
    const std::filesystem::path& file;
    ~Remove() { DeleteFileW(file.c_str()); }
  } remove{installer};
  return RunCheckedInstaller(installer, [](const std::filesystem::path& path, void* file) {
    return CheckMicrosoftSignature(path, static_cast<HANDLE>(file));
  });
}

}  // namespace

int CompareBrowserVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& text) {
    long long value = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      value = value * 10 + (text.front() - '0');
      text.remove_prefix(1);
    }
    // Anything after the number ("120.0.1 beta") ends this part.
    while (!text.empty() && text.front() != '.') text.remove_prefix(1);
    if (!text.empty()) text.remove_prefix(1);
    return value;
  };
  for (int part = 0; part < 4; ++part) {
    const long long left = next(a), right = next(b);
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

std::expected<std::uint32_t, std::string> RunCheckedInstaller(const std::filesystem::path& installer,
                                                              const InstallerCheck& check) {
  // Shared for reading only: from the check until the process has started, nobody can write, replace
  // or delete the file (the temporary folder is the user's, and we run elevated). Starting it by path
  // opens it again for reading and executing, which this sharing allows.
  const HANDLE file = CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected("cannot open the WebView2 installer: " + ErrorText(GetLastError()));
  struct Close {
    HANDLE handle;
    ~Close() {
      if (handle) CloseHandle(handle);
    }
  } held{file};
  if (auto checked = check(installer, file); !checked) return std::unexpected(checked.error());

  const std::wstring path = installer.wstring();
  std::wstring commandLine = L"\"" + path + L"\" /silent /install";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return std::unexpected("cannot start the WebView2 installer: " + ErrorText(GetLastError()));
  CloseHandle(std::exchange(held.handle, nullptr));  // the running image is protected by the system now
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

std::string InstalledWebView2Version() {
  const auto loader = ExecutableFolder() / L"WebView2Loader.dll";
  if (GetFileAttributesW(loader.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Elevated, the loader's answer could name a per-user runtime: only the machine's counts.
    if (Elevated()) {
      const auto installed = FindInstalledRuntime();
      return installed ? installed->version : std::string();
    }
    // Kept loaded: LoadRuntime uses the same module.
    HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto get = module ? reinterpret_cast<wv2::GetAvailableVersionFn>(reinterpret_cast<void*>(
                            GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")))
                      : nullptr;
    std::string version;
    LPWSTR raw = nullptr;
    if (get && SUCCEEDED(get(nullptr, &raw))) version = Narrow(TakeCoString(raw));
    return version == "0.0.0.0" ? std::string() : version;
  }
  const auto installed = FindInstalledRuntime();
  return installed ? installed->version : std::string();
}

std::expected<void, std::string> EnsureWebView2Runtime(const MessageBoxFn& messageBox) {
  const std::string installed = InstalledWebView2Version();
  if (!installed.empty() && CompareBrowserVersions(installed, kWebView2MinimumVersion) >= 0) return {};
  const std::string text =
      installed.empty()
          ? "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
            "silently so please wait."
          : "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
            "silently so please wait.";
  if (messageBox(text, "Missing Requirements", DialogKind::kOkCancel) != DialogAnswer::kOk)
    return std::unexpected("WebView2 runtime not installed");
  auto exitCode = RunBootstrapper();
  if (!exitCode) {
    messageBox(exitCode.error(), "Error", DialogKind::kError);
    return std::unexpected(exitCode.error());
  }
  if (*exitCode != 0)
    messageBox("The runtime failed to install correctly. Please try again.", "Error", DialogKind::kError);
  return {};
}

std::expected<LoadedRuntime, std::string> LoadRuntime() {
  LoadedRuntime runtime;
  const auto loader = ExecutableFolder() / L"WebView2Loader.dll";
  if (GetFileAttributesW(loader.c_str()) != INVALID_FILE_ATTRIBUTES) {
    runtime.module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!runtime.module) return std::unexpected("cannot load WebView2Loader.dll: " + ErrorText(GetLastError()));
    runtime.createWithLoader = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(GetProcAddress(runtime.module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!runtime.createWithLoader) return std::unexpected("WebView2Loader.dll has no environment entry");
    return runtime;
  }
  const auto installed = FindInstalledRuntime();
  if (!installed || installed->folder.empty()) return std::unexpected("WebView2 runtime not found");
  const std::wstring& folder = installed->folder;
  for (const auto& dll : {std::filesystem::path(folder) / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll",
                          std::filesystem::path(folder) / L"x64" / L"EmbeddedBrowserWebView.dll"}) {
    if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    runtime.module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!runtime.module) return std::unexpected("cannot load the WebView2 runtime: " + ErrorText(GetLastError()));
    runtime.createInternal = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(runtime.module, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (!runtime.createInternal) return std::unexpected("the WebView2 runtime has no environment entry");
    return runtime;
  }
  return std::unexpected("WebView2 runtime not found");
}

}  // namespace orv::webhost
