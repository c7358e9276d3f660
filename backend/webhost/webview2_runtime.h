#pragma once
// The WebView2 runtime the Windows window needs: which one is installed (the machine's before the
// user's, or the WebView2Loader.dll beside the executable), whether it is recent enough, asking to
// install it and running Microsoft's signed installer when it is missing or too old, and loading it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "webview2_com.h"

namespace orv::webhost {

enum class DialogKind { kOkCancel, kError };
enum class DialogAnswer { kOk, kCancel };
using MessageBoxFn = std::function<DialogAnswer(const std::string& text, const std::string& caption, DialogKind kind)>;

inline constexpr std::string_view kWebView2MinimumVersion = "94.0.992.31";

// Compares two dotted versions number by number ("94.0.992.31"): <0, 0 or >0.
int CompareBrowserVersions(std::string_view a, std::string_view b);

// The installed runtime's version ("120.0.2210.91"), empty when none is installed. An elevated
// program counts only a machine-wide runtime: a per-user one lives in a folder that the user's
// unelevated programs can write.
std::string InstalledWebView2Version();

// The runtime check before the window opens: asks to install a missing or outdated runtime and runs
// Microsoft's bootstrapper on OK. Fails with "WebView2 runtime not installed" on Cancel.
std::expected<void, std::string> EnsureWebView2Runtime(const MessageBoxFn& messageBox);

// Accepts or refuses the installer at `path`, reading it through `file` (a HANDLE).
using InstallerCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& path, void* file)>;
// Starts the installer at `installer` with "/silent /install" once `check` has accepted it, holding the
// file open against writers from before the check until the process has started; waits for it and
// gives its exit code. The bootstrapper's download goes through this.
std::expected<std::uint32_t, std::string> RunCheckedInstaller(const std::filesystem::path& installer,
                                                              const InstallerCheck& check);

// The runtime's entry for creating a web view environment: the loader's, or the runtime's own.
// `module` is never freed: the runtime's threads can outlive the web view's Close.
struct LoadedRuntime {
  HMODULE module = nullptr;
  wv2::CreateEnvironmentWithOptionsFn createWithLoader = nullptr;  // from WebView2Loader.dll
  wv2::CreateEnvironmentInternalFn createInternal = nullptr;       // from the runtime itself
};

// Loads WebView2Loader.dll from beside the executable when it is there (the supported way), otherwise
// the installed runtime that InstalledWebView2Version reports, through its own internal entry (a
// fallback that a runtime update may break).
std::expected<LoadedRuntime, std::string> LoadRuntime();

}  // namespace orv::webhost
