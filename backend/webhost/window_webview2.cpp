// The desktop window on Windows: a Win32 top-level window holding a WebView2 web view, loaded at run
// time (WebView2Loader.dll beside the executable, else the installed Evergreen runtime). The pages are
// served from a fixed http://<name>.localhost origin by intercepting every request to it; page
// script reaches the host through web messages, and each answer goes back as a JSON web message
// posted from the window's thread.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shellapi.h>
#include <dwmapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <urlmon.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.h"
#include "desktop_window.h"
#include "webview2_com.h"
#include "window_webview2.h"

namespace orv::webhost {

namespace {

// ---- text ----------------------------------------------------------------------------------------

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// Takes over a string that WebView2 allocated.
std::wstring TakeCoString(LPWSTR text) {
  std::wstring value = text ? text : L"";
  if (text) CoTaskMemFree(text);
  return value;
}

LPWSTR CoStringCopy(const std::wstring& value) {
  const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, value.c_str(), bytes);
  return copy;
}

std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? Utf8(std::wstring_view(buffer, length)) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string HresultText(HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
  return SystemErrorText(static_cast<DWORD>(hr)) + " (" + hex + ")";
}

// ---- COM objects of ours ---------------------------------------------------------------------------

// A completion or event handler: IUnknown plus Invoke(args...) at slot 3, calling `fn`.
template <class... Args>
class ComHandler {
 public:
  static wv2::Handler* Make(const GUID& iid, std::function<HRESULT(Args...)> fn) {
    return reinterpret_cast<wv2::Handler*>(new ComHandler(iid, std::move(fn)));
  }

 private:
  struct Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ComHandler*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(ComHandler*);
    ULONG(STDMETHODCALLTYPE* Release)(ComHandler*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(ComHandler*, Args...);
  };
  static_assert(offsetof(Vtbl, Invoke) == 3 * sizeof(void*));

  ComHandler(const GUID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  static HRESULT STDMETHODCALLTYPE QueryInterface(ComHandler* self, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, self->iid_)) {
      *object = self;
      AddRef(self);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRef(ComHandler* self) { return ++self->refs_; }
  static ULONG STDMETHODCALLTYPE Release(ComHandler* self) {
    const ULONG left = --self->refs_;
    if (left == 0) delete self;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE Invoke(ComHandler* self, Args... args) {
    return self->fn_ ? self->fn_(args...) : S_OK;
  }

  static constexpr Vtbl kVtbl{&QueryInterface, &AddRef, &Release, &Invoke};
  const Vtbl* vtbl_ = &kVtbl;  // must stay the first member
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  std::function<HRESULT(Args...)> fn_;
};

// Holds one reference to a COM object of any of the declared interfaces.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : ptr_(adopted) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~ComRef() { Reset(); }
  static ComRef Retain(T* ptr) {
    if (ptr) ptr->vtbl->AddRef(ptr);
    return ComRef(ptr);
  }
  void Reset() {
    if (ptr_) ptr_->vtbl->Release(ptr_);
    ptr_ = nullptr;
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T** out() {
    Reset();
    return &ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  template <class U>
  ComRef<U> Query(const GUID& iid) const {
    U* other = nullptr;
    if (ptr_ && SUCCEEDED(ptr_->vtbl->QueryInterface(ptr_, iid, reinterpret_cast<void**>(&other))))
      return ComRef<U>(other);
    return {};
  }

 private:
  T* ptr_ = nullptr;
};

// ICoreWebView2EnvironmentOptions: SmartScreen off for this web view, the rest at its defaults.
class Options {
 public:
  static wv2::EnvironmentOptions* Make() { return reinterpret_cast<wv2::EnvironmentOptions*>(new Options()); }

 private:
  using Self = wv2::EnvironmentOptions;
  static Options* Of(Self* self) { return reinterpret_cast<Options*>(self); }
  static HRESULT STDMETHODCALLTYPE QueryInterface(Self* self, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, wv2::kIidEnvironmentOptions)) {
      *object = self;
      AddRef(self);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRef(Self* self) { return ++Of(self)->refs_; }
  static ULONG STDMETHODCALLTYPE Release(Self* self) {
    const ULONG left = --Of(self)->refs_;
    if (left == 0) delete Of(self);
    return left;
  }
  static HRESULT Get(const std::wstring& value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = CoStringCopy(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT STDMETHODCALLTYPE GetArguments(Self* self, LPWSTR* v) { return Get(Of(self)->arguments_, v); }
  static HRESULT STDMETHODCALLTYPE PutArguments(Self* self, LPCWSTR v) {
    Of(self)->arguments_ = v ? v : L"";
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetLanguage(Self* self, LPWSTR* v) { return Get(Of(self)->language_, v); }
  static HRESULT STDMETHODCALLTYPE PutLanguage(Self* self, LPCWSTR v) {
    Of(self)->language_ = v ? v : L"";
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetTarget(Self* self, LPWSTR* v) { return Get(Of(self)->target_, v); }
  static HRESULT STDMETHODCALLTYPE PutTarget(Self* self, LPCWSTR v) {
    Of(self)->target_ = v ? v : L"";
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetSso(Self* self, BOOL* v) {
    if (!v) return E_POINTER;
    *v = Of(self)->sso_;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutSso(Self* self, BOOL v) {
    Of(self)->sso_ = v;
    return S_OK;
  }

  static constexpr wv2::EnvironmentOptionsVtbl kVtbl{&QueryInterface, &AddRef,      &Release,     &GetArguments,
                                                     &PutArguments,   &GetLanguage, &PutLanguage, &GetTarget,
                                                     &PutTarget,      &GetSso,      &PutSso};
  const wv2::EnvironmentOptionsVtbl* vtbl_ = &kVtbl;  // must stay the first member
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_ = L"--disable-features=msSmartScreenProtection";
  std::wstring language_;
  std::wstring target_ = Wide(kWebView2MinimumVersion);
  BOOL sso_ = FALSE;
};

// ---- runtime lookup ------------------------------------------------------------------------------

constexpr const wchar_t* kRuntimeClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring ReadRegistryString(HKEY root, const std::wstring& subkey, const wchar_t* value) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, subkey.c_str(), value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return {};
  return buffer;
}

// The installed Evergreen runtime as the registry records it: its version and its folder, both from
// the same hive, the machine's first and the user's only when the machine has none. The program runs
// elevated, and the user's hive is writable by anything the same user runs unelevated: a runtime
// folder named there could make us load a DLL of that program's choosing, so it must never win over
// the machine-wide install that only administrators can change. The version check and the loading use
// this one lookup, so the runtime that passed the check is the one that is loaded.
struct InstalledRuntime {
  std::string version;
  std::wstring folder;
};
std::optional<InstalledRuntime> FindInstalledRuntime() {
  const std::wstring clients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId;
  const std::wstring state = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeClientId;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::string version = Utf8(ReadRegistryString(hive, clients, L"pv"));
    if (version.empty() || version == "0.0.0.0") continue;  // not installed in this hive
    return InstalledRuntime{version, ReadRegistryString(hive, state, L"EBWebView")};
  }
  return std::nullopt;
}

std::filesystem::path ExecutableFolder() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

struct LoadedRuntime {
  HMODULE module = nullptr;
  wv2::CreateEnvironmentWithOptionsFn createWithLoader = nullptr;  // from WebView2Loader.dll
  wv2::CreateEnvironmentInternalFn createInternal = nullptr;       // from the runtime itself
};

std::expected<LoadedRuntime, std::string> LoadRuntime() {
  LoadedRuntime runtime;
  const auto loader = ExecutableFolder() / L"WebView2Loader.dll";
  if (GetFileAttributesW(loader.c_str()) != INVALID_FILE_ATTRIBUTES) {
    runtime.module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!runtime.module) return std::unexpected("cannot load WebView2Loader.dll: " + SystemErrorText(GetLastError()));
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
    if (!runtime.module) return std::unexpected("cannot load the WebView2 runtime: " + SystemErrorText(GetLastError()));
    runtime.createInternal = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(runtime.module, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (!runtime.createInternal) return std::unexpected("the WebView2 runtime has no environment entry");
    return runtime;
  }
  return std::unexpected("WebView2 runtime not found");
}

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
        signer = Utf8(signerName);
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

// ---- the window ------------------------------------------------------------------------------------

constexpr UINT kDispatchMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"OrvantisVnetWindow";

struct Window {
  HWND hwnd = nullptr;
  int minWidth = 0, minHeight = 0;  // device-independent units
  std::unique_ptr<AssetServer> assets;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  MessageBoxFn messageBox;
  ComRef<wv2::Environment> environment;
  ComRef<wv2::Controller> controller;
  ComRef<wv2::WebView> webView;
  std::string startError;  // set when the web view could not be created
  bool shown = false;
  std::function<void()> onWebViewReady;

  // Work handed over to the window's thread, run in order.
  std::mutex queueMutex;
  std::deque<std::function<void()>> queue;
};

std::atomic<HWND> closeTarget{nullptr};  // for Ctrl+C and termination signals

// One window message for all the work queued until the window's thread gets to it: a burst of answers
// wakes the thread once.
void PostToWindow(Window& self, std::function<void()> work) {
  {
    std::lock_guard lock(self.queueMutex);
    const bool wasEmpty = self.queue.empty();
    self.queue.push_back(std::move(work));
    if (!wasEmpty) return;
  }
  PostMessageW(self.hwnd, kDispatchMessage, 0, 0);
}

void RunQueued(Window& self) {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(self.queueMutex);
      if (self.queue.empty()) return;
      work = std::move(self.queue.front());
      self.queue.pop_front();
    }
    work();
  }
}

UINT DpiOf(HWND hwnd) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi ? dpi : 96;
}

void FitWebView(Window& self) {
  if (!self.controller) return;
  RECT bounds{};
  GetClientRect(self.hwnd, &bounds);
  self.controller->vtbl->put_Bounds(self.controller.get(), bounds);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_GETMINMAXINFO:
      if (self) {
        const UINT dpi = DpiOf(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = MulDiv(self->minWidth, static_cast<int>(dpi), 96);
        info->ptMinTrackSize.y = MulDiv(self->minHeight, static_cast<int>(dpi), 96);
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (self) FitWebView(*self);
      return 0;
    case kDispatchMessage:
      if (self) RunQueued(*self);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      closeTarget = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

BOOL WINAPI OnConsoleControl(DWORD) {
  if (HWND target = closeTarget.load()) PostMessageW(target, WM_CLOSE, 0, 0);
  return TRUE;
}
void OnSignal(int signal) {
  if (HWND target = closeTarget.load()) PostMessageW(target, WM_CLOSE, 0, 0);
  std::signal(signal, OnSignal);
}

// Light or dark title bar after the system's app mode (Windows 10 1809 and later, not in high
// contrast).
void ApplyTitleBarTheme(HWND hwnd) {
  HIGHCONTRASTW contrast{sizeof contrast, 0, nullptr};
  if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
      (contrast.dwFlags & HCF_HIGHCONTRASTON))
    return;
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{sizeof version, 0, 0, 0, 0, {}};
  if (!getVersion || getVersion(&version) != 0 || version.dwMajorVersion < 10 || version.dwBuildNumber < 17763) return;
  DWORD lightTheme = 1;
  DWORD size = sizeof lightTheme;
  RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
  const BOOL dark = lightTheme == 0;
  // The attribute's number changed in build 18985.
  const DWORD attribute = version.dwBuildNumber >= 18985 ? 20 : 19;
  DwmSetWindowAttribute(hwnd, attribute, &dark, sizeof dark);
}

// Centred on the monitor's work area, at the settings' size scaled for its DPI.
void PlaceCentred(HWND hwnd, int width, int height) {
  const UINT dpi = DpiOf(hwnd);
  const int w = MulDiv(width, static_cast<int>(dpi), 96);
  const int h = MulDiv(height, static_cast<int>(dpi), 96);
  MONITORINFO monitor{sizeof monitor, {}, {}, 0};
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& area = monitor.rcWork;
  SetWindowPos(hwnd, nullptr, area.left + (area.right - area.left - w) / 2, area.top + (area.bottom - area.top - h) / 2,
               w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

// The request target of a URI on our origin ("/assets/x.js?v=1"), or nothing for any other origin.
std::optional<std::string> PageTarget(const std::string& uri) {
  if (!uri.starts_with(kWebView2PageOrigin)) return std::nullopt;
  std::string rest = uri.substr(kWebView2PageOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  return rest.empty() || rest.front() != '/' ? "/" + rest : rest;
}

HRESULT ServeRequest(Window& self, wv2::WebResourceRequestedArgs* args) {
  ComRef<wv2::WebResourceRequest> request;
  if (FAILED(args->vtbl->get_Request(args, request.out())) || !request) return S_OK;
  LPWSTR rawUri = nullptr;
  LPWSTR rawMethod = nullptr;
  request->vtbl->get_Uri(request.get(), &rawUri);
  request->vtbl->get_Method(request.get(), &rawMethod);
  const std::string uri = Utf8(TakeCoString(rawUri));
  const std::string method = Utf8(TakeCoString(rawMethod));
  const auto target = PageTarget(uri);
  const AssetResponse answer = target ? self.assets->Serve(method.empty() ? "GET" : method, *target)
                                      : AssetResponse{404, "text/plain; charset=utf-8", "not found", {}, false};

  IStream* body =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size()));
  std::wstring headers = L"Content-Type: " + Wide(answer.contentType) + L"\r\nCache-Control: no-cache";
  ComRef<wv2::WebResourceResponse> response;
  const HRESULT hr = self.environment->vtbl->CreateWebResourceResponse(self.environment.get(), body, answer.status,
                                                                       Wide(ReasonPhrase(answer.status)).c_str(),
                                                                       headers.c_str(), response.out());
  if (body) body->Release();
  if (SUCCEEDED(hr) && response) args->vtbl->put_Response(args, response.get());
  return S_OK;
}

HRESULT ReceiveMessage(Window& self, wv2::WebMessageReceivedArgs* args) {
  LPWSTR rawSource = nullptr;
  args->vtbl->get_Source(args, &rawSource);
  // Only pages of our own origin may call the host; a page of any other origin is ignored.
  if (!PageTarget(Utf8(TakeCoString(rawSource)))) return S_OK;
  LPWSTR rawMessage = nullptr;
  if (FAILED(args->vtbl->TryGetWebMessageAsString(args, &rawMessage))) return S_OK;
  const std::string message = Utf8(TakeCoString(rawMessage));
  Window* window = &self;
  self.dispatcher->Handle(message, [window](std::string answer) {
    if (!window->webView) return;  // the window has gone
    // The answer message is JSON: the page receives it parsed, with no script to compile.
    window->webView->vtbl->PostWebMessageAsJson(window->webView.get(), Wide(answer).c_str());
  });
  return S_OK;
}

HRESULT OnNavigationCompleted(Window& self) {
  if (self.shown) return S_OK;
  self.shown = true;
  ShowWindow(self.hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(self.hwnd);
  SetFocus(self.hwnd);
  if (self.controller) self.controller->vtbl->MoveFocus(self.controller.get(), wv2::kMoveFocusProgrammatic);
  return S_OK;
}

HRESULT OnProcessFailed(Window& self, wv2::ProcessFailedArgs* args) {
  int kind = -1;
  args->vtbl->get_ProcessFailedKind(args, &kind);
  if (kind != wv2::kBrowserProcessExited) return S_OK;
  self.messageBox("The WebView2 process crashed and the application needs to be restarted.", "Error",
                  DialogKind::kError);
  // At once and without the shut-down hook: a running agent is ended by the next start. The status is
  // 0: the only other one is for a machine identity that cannot be read.
  std::fflush(nullptr);
  std::_Exit(0);
}

void SwitchOff(wv2::Settings* settings, wv2::PutBool wv2::SettingsVtbl::*setter) {
  if (settings) (settings->vtbl->*setter)(settings, FALSE);
}

// Configures the new web view, hooks its events up and issues the first navigation.
HRESULT OnControllerCreated(Window& self, const WindowSettings& settings, HRESULT result, wv2::Controller* created) {
  if (FAILED(result) || !created) {
    self.startError = "cannot create the web view: " + HresultText(result);
    PostQuitMessage(0);
    return S_OK;
  }
  self.controller = ComRef<wv2::Controller>::Retain(created);
  self.controller->vtbl->get_CoreWebView2(self.controller.get(), self.webView.out());
  if (!self.webView) {
    self.startError = "cannot create the web view";
    PostQuitMessage(0);
    return S_OK;
  }
  if (auto controller2 = self.controller.Query<wv2::Controller>(wv2::kIidController2)) {
    // Transparent until a page paints: the window's own colour shows through.
    const BYTE alpha = settings.background.a == 0 ? 0 : 255;
    controller2->vtbl->put_DefaultBackgroundColor(
        controller2.get(), wv2::Color{alpha, settings.background.r, settings.background.g, settings.background.b});
  }

  ComRef<wv2::Settings> viewSettings;
  self.webView->vtbl->get_Settings(self.webView.get(), viewSettings.out());
  SwitchOff(viewSettings.get(), &wv2::SettingsVtbl::put_AreDefaultContextMenusEnabled);
  SwitchOff(viewSettings.get(), &wv2::SettingsVtbl::put_AreDevToolsEnabled);
  SwitchOff(viewSettings.get(), &wv2::SettingsVtbl::put_IsStatusBarEnabled);
  SwitchOff(viewSettings.Query<wv2::Settings>(wv2::kIidSettings3).get(),
            &wv2::SettingsVtbl::put_AreBrowserAcceleratorKeysEnabled);
  SwitchOff(viewSettings.Query<wv2::Settings>(wv2::kIidSettings6).get(),
            &wv2::SettingsVtbl::put_IsSwipeNavigationEnabled);

  Window* window = &self;
  wv2::EventToken token{};
  auto* webView = self.webView.get();
  const std::wstring filter = Wide(std::string(kWebView2PageOrigin) + "/*");
  webView->vtbl->AddWebResourceRequestedFilter(webView, filter.c_str(), wv2::kResourceContextAll);
  auto add = [&](auto addMethod, wv2::Handler* handler) {
    (webView->vtbl->*addMethod)(webView, handler, &token);
    reinterpret_cast<IUnknown*>(handler)->Release();  // the web view holds its own reference
  };
  add(&wv2::WebViewVtbl::add_WebResourceRequested,
      ComHandler<wv2::WebView*, wv2::WebResourceRequestedArgs*>::Make(
          wv2::kIidWebResourceRequested,
          [window](wv2::WebView*, wv2::WebResourceRequestedArgs* args) { return ServeRequest(*window, args); }));
  add(&wv2::WebViewVtbl::add_WebMessageReceived,
      ComHandler<wv2::WebView*, wv2::WebMessageReceivedArgs*>::Make(
          wv2::kIidWebMessageReceived,
          [window](wv2::WebView*, wv2::WebMessageReceivedArgs* args) { return ReceiveMessage(*window, args); }));
  add(&wv2::WebViewVtbl::add_NavigationCompleted,
      ComHandler<wv2::WebView*, wv2::NavigationCompletedArgs*>::Make(
          wv2::kIidNavigationCompleted,
          [window](wv2::WebView*, wv2::NavigationCompletedArgs*) { return OnNavigationCompleted(*window); }));
  add(&wv2::WebViewVtbl::add_ProcessFailed,
      ComHandler<wv2::WebView*, wv2::ProcessFailedArgs*>::Make(
          wv2::kIidProcessFailed,
          [window](wv2::WebView*, wv2::ProcessFailedArgs* args) { return OnProcessFailed(*window, args); }));

  FitWebView(self);
  self.controller->vtbl->put_IsVisible(self.controller.get(), TRUE);
  const std::wstring first = Wide(std::string(kWebView2PageOrigin) + "/");
  webView->vtbl->Navigate(webView, first.c_str());
  if (self.onWebViewReady) self.onWebViewReady();
  return S_OK;
}

}  // namespace

DialogAnswer SystemMessageBox(const std::string& text, const std::string& caption, DialogKind kind) {
  const UINT flags = kind == DialogKind::kOkCancel ? (MB_OKCANCEL | MB_ICONINFORMATION) : (MB_OK | MB_ICONERROR);
  const int pressed = MessageBoxW(nullptr, Wide(text).c_str(), Wide(caption).c_str(), flags | MB_SETFOREGROUND);
  return pressed == IDOK ? DialogAnswer::kOk : DialogAnswer::kCancel;
}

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
    return std::unexpected("cannot open the WebView2 installer: " + SystemErrorText(GetLastError()));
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
    return std::unexpected("cannot start the WebView2 installer: " + SystemErrorText(GetLastError()));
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
  if (HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    std::string version;
    if (auto get = reinterpret_cast<wv2::GetAvailableVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")))) {
      LPWSTR raw = nullptr;
      if (SUCCEEDED(get(nullptr, &raw))) version = Utf8(TakeCoString(raw));
    }
    FreeLibrary(module);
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

std::expected<void, std::string> RunWebView2Window(const AssetTree& tree, const WindowSettings& settings,
                                                   const bridge::Registry& registry, const WindowHooks& hooks,
                                                   const MessageBoxFn& messageBox) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // also in the manifest
  if (auto runtime = EnsureWebView2Runtime(messageBox); !runtime) return runtime;

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct ComScope {
    HRESULT hr;
    ~ComScope() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } comScope{com};
  auto runtime = LoadRuntime();
  if (!runtime) return std::unexpected(runtime.error());

  Window self;
  self.messageBox = messageBox;
  self.minWidth = settings.minWidth;
  self.minHeight = settings.minHeight;
  self.assets = std::make_unique<AssetServer>(tree, bridge::PageScript(registry, bridge::WebView2Transport()));
  Window* window = &self;
  self.dispatcher = std::make_unique<bridge::Dispatcher>(
      registry, [window](std::function<void()> work) { PostToWindow(*window, std::move(work)); });

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  HBRUSH background = CreateSolidBrush(RGB(settings.background.r, settings.background.g, settings.background.b));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));  // the executable's icon resource
  windowClass.hIconSm = windowClass.hIcon;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = background;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);

  // Created hidden; shown once the first page has loaded.
  self.hwnd = CreateWindowExW(0, kWindowClass, Wide(settings.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, settings.width, settings.height, nullptr, nullptr, instance, &self);
  if (!self.hwnd) {
    DeleteObject(background);
    return std::unexpected("cannot create the window: " + SystemErrorText(GetLastError()));
  }
  PlaceCentred(self.hwnd, settings.width, settings.height);
  ApplyTitleBarTheme(self.hwnd);
  closeTarget = self.hwnd;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  auto previousInt = std::signal(SIGINT, OnSignal);
  auto previousTerm = std::signal(SIGTERM, OnSignal);

  std::thread startup;
  self.onWebViewReady = [&] {
    if (hooks.onStartup)
      startup = std::thread([&hooks, window] {
        hooks.onStartup(HostContext{[window](std::function<void()> work) { PostToWindow(*window, std::move(work)); }});
      });
  };

  std::error_code ignored;  // WebView2 reports a data folder it cannot use by itself
  std::filesystem::create_directories(settings.dataDir, ignored);
  const std::wstring dataDir = settings.dataDir.wstring();
  auto* options = Options::Make();
  auto* environmentCreated = ComHandler<HRESULT, wv2::Environment*>::Make(
      wv2::kIidEnvironmentCompleted, [window, &settings](HRESULT result, wv2::Environment* environment) -> HRESULT {
        if (FAILED(result) || !environment) {
          window->startError = "cannot create the WebView2 environment: " + HresultText(result);
          PostQuitMessage(0);
          return S_OK;
        }
        window->environment = ComRef<wv2::Environment>::Retain(environment);
        auto* controllerCreated = ComHandler<HRESULT, wv2::Controller*>::Make(
            wv2::kIidControllerCompleted, [window, &settings](HRESULT hr, wv2::Controller* controller) {
              return OnControllerCreated(*window, settings, hr, controller);
            });
        const HRESULT hr =
            environment->vtbl->CreateCoreWebView2Controller(environment, window->hwnd, controllerCreated);
        reinterpret_cast<IUnknown*>(controllerCreated)->Release();
        if (FAILED(hr)) {
          window->startError = "cannot create the web view: " + HresultText(hr);
          PostQuitMessage(0);
        }
        return S_OK;
      });
  const HRESULT created =
      runtime->createWithLoader
          ? runtime->createWithLoader(nullptr, dataDir.c_str(), options, environmentCreated)
          : runtime->createInternal(true, 0, dataDir.c_str(), reinterpret_cast<IUnknown*>(options), environmentCreated);
  reinterpret_cast<IUnknown*>(environmentCreated)->Release();
  reinterpret_cast<IUnknown*>(options)->Release();
  if (FAILED(created)) self.startError = "cannot create the WebView2 environment: " + HresultText(created);

  MSG message;
  while (self.startError.empty() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  closeTarget = nullptr;
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  if (self.controller) self.controller->vtbl->Close(self.controller.get());
  self.webView.Reset();  // late answers find no web view and are dropped
  self.controller.Reset();
  self.environment.Reset();
  if (IsWindow(self.hwnd)) DestroyWindow(self.hwnd);
  if (startup.joinable()) startup.join();
  DeleteObject(background);
  if (!self.startError.empty()) return std::unexpected(self.startError);
  // The hook first: it stops the agent and cancels the calls still in flight. Only then wait for those
  // calls, and not for ever: returning while one still runs would free what it uses, so a call that
  // outlasts the grace ends the process, with the status of a normal end.
  if (hooks.onShutdown) hooks.onShutdown();
  const auto giveUp = std::chrono::steady_clock::now() + kShutdownCallGrace;
  while (self.dispatcher->running() > 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const std::size_t running = self.dispatcher->running(); running > 0) {
    std::printf("%zu call(s) still running %lld s after the window closed; ending the process\n", running,
                static_cast<long long>(kShutdownCallGrace.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  }
  self.dispatcher.reset();  // no call runs any more
  {
    std::lock_guard lock(self.queueMutex);
    self.queue.clear();
  }
  if (runtime->module) FreeLibrary(runtime->module);
  return {};
}

std::expected<void, std::string> RunDesktopWindow(const WindowSettings& settings, const bridge::Registry& registry,
                                                  const WindowHooks& hooks) {
  return RunWebView2Window(EmbeddedPageTree(), settings, registry, hooks, SystemMessageBox);
}

}  // namespace orv::webhost
