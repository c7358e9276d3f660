// The desktop window on Windows: a Win32 top-level window holding a WebView2 web view, loaded at run
// time (WebView2Loader.dll beside the executable, else the installed Evergreen runtime; see
// webview2_runtime.h). The pages are served from a fixed http://<name>.localhost origin by
// intercepting every request to it; the main frame never leaves that origin and no page opens a
// window. Page script reaches the host through web messages, and each answer goes back as a JSON web
// message posted from the window's thread while the document is still one of ours.
//
// Shut-down follows WebView2's rules: the controller is closed before its parent window is destroyed,
// and the runtime's module is never unloaded (its threads can outlive Close). Every handler reaches
// the window through a reference that is cleared at close, so completions that arrive later do
// nothing.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shellapi.h>
#include <dwmapi.h>
// clang-format on

#include <algorithm>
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
#include "page_origin.h"
#include "shutdown.h"
#include "tray_shell.h"
#include "ui_queue.h"
#include "desktop_window.h"
#include "log.h"
#include "webview2_com.h"
#include "webview2_com_util.h"
#include "webview2_runtime.h"
#include "win_registry.h"
#include "win_util.h"
#include "window_webview2.h"

namespace orv::webhost {

using platform::win::ErrorText;
using platform::win::HresultText;
using platform::win::Narrow;
using platform::win::Widen;

namespace {

// ---- the window ------------------------------------------------------------------------------------

constexpr UINT kDispatchMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"OrvantisVnetWindow";
// One program at a time in the user's session.
constexpr const wchar_t* kInstanceMutexName = L"Local\\OrvantisVnetProgram";

// How a renderer failure is handled: the first one reloads the page; once that page has loaded, the
// next one ends the program as a browser crash does.
enum class Recovery { kNone, kReloading, kReloaded };

struct Window {
  HWND hwnd = nullptr;
  bool closing = false;         // the user (or a signal) asked to close; the message loop ends
  bool minimised = false;       // the web view is hidden while the window is minimised
  bool hideOnMinimise = false;  // minimised into the tray: the window leaves the task bar
  Recovery recovery = Recovery::kNone;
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

  // Work handed over to the window's thread, run in order (one window message for a burst).
  std::unique_ptr<bridge::UiQueue> queue;
  std::shared_ptr<TrayShell> tray;
};

std::atomic<HWND> closeTarget{nullptr};  // for Ctrl+C and termination signals

// What every WebView2 handler holds instead of the window itself: cleared when the window closes,
// after which late completions and events find nothing to act on. Used on the window's thread only.
using WindowRef = std::shared_ptr<Window*>;

// A handler body that runs only while the window is open.
template <class Fn>
auto WhileOpen(const WindowRef& ref, Fn fn) {
  return [ref, fn](auto... args) -> HRESULT {
    Window* window = *ref;
    return window ? fn(*window, args...) : S_OK;
  };
}

void PostToWindow(Window& self, std::function<void()> work) { self.queue->Post(std::move(work)); }

// The window's thread: runs what was queued; what came meanwhile waits for the next message.
void RunQueued(Window& self) {
  if (self.queue->RunPending()) PostMessageW(self.hwnd, kDispatchMessage, 0, 0);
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

void PostToPage(Window& self, const std::string& message);

// What a second start of the program sends the window of the first: come back, in front.
UINT ShowWindowRequest() {
  static const UINT message = RegisterWindowMessageW(L"OrvantisVnetShowWindow");
  return message;
}

// Back from hidden into the tray or from minimised, in front; not before the first page has shown it.
void BringBack(Window& self) {
  if (self.closing || !self.shown) return;
  if (!IsWindowVisible(self.hwnd) || IsIconic(self.hwnd)) ShowWindow(self.hwnd, SW_RESTORE);
  SetForegroundWindow(self.hwnd);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message == ShowWindowRequest()) {
    BringBack(*self);
    return 0;
  }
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
      if (self) {
        // A minimised window's web view is hidden, so that the page stops drawing and its timers slow
        // down; it is shown again on restore.
        const bool minimised = wParam == SIZE_MINIMIZED;
        if (self->controller && minimised != self->minimised)
          self->controller->vtbl->put_IsVisible(self->controller.get(), minimised ? FALSE : TRUE);
        self->minimised = minimised;
        if (minimised && self->hideOnMinimise) ShowWindow(hwnd, SW_HIDE);
        if (!minimised) FitWebView(*self);
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Pop-ups of the page (a select's options, dialogs) and accessibility follow the window.
      if (self && self->controller) self->controller->vtbl->NotifyParentWindowPositionChanged(self->controller.get());
      break;
    case kDispatchMessage:
      if (self) RunQueued(*self);
      return 0;
    case WM_POWERBROADCAST:
      // The PC has woken from sleep: the page re-checks its connection (bridge/host_events.h).
      if (self && wParam == PBT_APMRESUMEAUTOMATIC)
        PostToPage(*self, bridge::EventMessage(bridge::kPowerResumedEvent, nlohmann::ordered_json::object()));
      return TRUE;
    case WM_CLOSE:
      // The window stays until the web view's controller has been closed (after the message loop).
      if (self && !self->closing) {
        self->closing = true;
        PostQuitMessage(0);
      }
      return 0;
    case WM_DESTROY:
      closeTarget = nullptr;
      if (self && !self->closing) {  // destroyed by someone else
        self->closing = true;
        PostQuitMessage(0);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The window's controls for the tray, on the window's thread.
TrayWindow TrayControls(Window& self) {
  Window* window = &self;
  TrayWindow controls;
  controls.post = [window](std::function<void()> work) { PostToWindow(*window, std::move(work)); };
  controls.show = [window] { BringBack(*window); };
  controls.close = [window] { PostMessageW(window->hwnd, WM_CLOSE, 0, 0); };
  controls.inFront = [window] {
    return IsWindowVisible(window->hwnd) && !IsIconic(window->hwnd) && GetForegroundWindow() == window->hwnd;
  };
  controls.setHideOnMinimise = [window](bool on) { window->hideOnMinimise = on; };
  return controls;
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
  const DWORD lightTheme = platform::win::ReadRegistryDword(
                               HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                               L"AppsUseLightTheme", platform::win::RegistryView::k64Bit)
                               .value_or(1);
  const BOOL dark = lightTheme == 0;
  // The attribute's number changed in build 18985.
  const DWORD attribute = version.dwBuildNumber >= 18985 ? 20 : 19;
  DwmSetWindowAttribute(hwnd, attribute, &dark, sizeof dark);
}

}  // namespace

POINT CentredInWorkArea(const RECT& area, int width, int height) {
  // Centred; a window larger than the area starts at its left and top edges, so that the title bar
  // stays inside the work area and the window can be moved.
  auto start = [](LONG low, LONG high, int size) { return std::max<LONG>(low, low + (high - low - size) / 2); };
  return POINT{start(area.left, area.right, width), start(area.top, area.bottom, height)};
}

namespace {

// On the monitor's work area, at the settings' size scaled for its DPI.
void PlaceCentred(HWND hwnd, int width, int height) {
  const UINT dpi = DpiOf(hwnd);
  const int w = MulDiv(width, static_cast<int>(dpi), 96);
  const int h = MulDiv(height, static_cast<int>(dpi), 96);
  MONITORINFO monitor{sizeof monitor, {}, {}, 0};
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const POINT at = CentredInWorkArea(monitor.rcWork, w, h);
  SetWindowPos(hwnd, nullptr, at.x, at.y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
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
  const std::string uri = Narrow(TakeCoString(rawUri));
  const std::string method = Narrow(TakeCoString(rawMethod));
  const auto target = PageTarget(uri);
  const AssetResponse answer = target ? self.assets->Serve(method.empty() ? "GET" : method, *target)
                                      : AssetResponse{404, "text/plain; charset=utf-8", "not found", {}, false};

  IStream* body =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size()));
  std::wstring headers = L"Content-Type: " + Widen(answer.contentType) + L"\r\nCache-Control: no-cache";
  ComRef<wv2::WebResourceResponse> response;
  const HRESULT hr = self.environment->vtbl->CreateWebResourceResponse(self.environment.get(), body, answer.status,
                                                                       Widen(ReasonPhrase(answer.status)).c_str(),
                                                                       headers.c_str(), response.out());
  if (body) body->Release();
  if (SUCCEEDED(hr) && response) args->vtbl->put_Response(args, response.get());
  return S_OK;
}

bool IsOwnPage(const std::string& uri) { return bridge::PagePath(uri, kWebView2PageOrigin).has_value(); }

// Whether the web view's document is one of ours: answers and events go to no other.
bool ShowsOwnDocument(Window& self) {
  if (!self.webView) return false;
  LPWSTR source = nullptr;
  if (FAILED(self.webView->vtbl->get_Source(self.webView.get(), &source))) return false;
  return IsOwnPage(Narrow(TakeCoString(source)));
}

// An answer or an event for the page, on the window's thread. The message is JSON: the page receives
// it parsed, with no script to compile.
void PostToPage(Window& self, const std::string& message) {
  if (!self.webView) return;            // the window has gone
  if (!ShowsOwnDocument(self)) return;  // the page that asked, or listened, has been replaced
  self.webView->vtbl->PostWebMessageAsJson(self.webView.get(), Widen(message).c_str());
}

// The main frame stays on our origin: a link, a redirect or a script that would take it anywhere else
// is cancelled.
HRESULT OnNavigationStarting(Window& self, wv2::NavigationStartingArgs* args) {
  LPWSTR uri = nullptr;
  args->vtbl->get_Uri(args, &uri);
  if (!IsOwnPage(Narrow(TakeCoString(uri)))) {
    args->vtbl->put_Cancel(args, TRUE);
    return S_OK;
  }
  // A new document: the console that set the tray's state goes with the old one.
  if (self.tray) self.tray->PageChanged();
  return S_OK;
}

// No page opens a window: handled without a new web view, window.open gives a window that loads
// nothing.
HRESULT OnNewWindowRequested(wv2::NewWindowRequestedArgs* args) {
  args->vtbl->put_Handled(args, TRUE);
  return S_OK;
}

HRESULT ReceiveMessage(Window& self, wv2::WebMessageReceivedArgs* args) {
  LPWSTR rawSource = nullptr;
  args->vtbl->get_Source(args, &rawSource);
  // Only pages of our own origin may call the host; a page of any other origin is ignored.
  if (!IsOwnPage(Narrow(TakeCoString(rawSource)))) return S_OK;
  LPWSTR rawMessage = nullptr;
  if (FAILED(args->vtbl->TryGetWebMessageAsString(args, &rawMessage))) return S_OK;
  const std::string message = Narrow(TakeCoString(rawMessage));
  Window* window = &self;
  // Quick calls are answered before this returns; the others when their task ends.
  self.dispatcher->Handle(message, [window](std::string answer) { PostToPage(*window, answer); });
  return S_OK;
}

HRESULT OnNavigationCompleted(Window& self) {
  if (self.recovery == Recovery::kReloading) self.recovery = Recovery::kReloaded;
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
  const bool renderer = kind == wv2::kRenderProcessExited || kind == wv2::kRenderProcessUnresponsive;
  if (!renderer && kind != wv2::kBrowserProcessExited) return S_OK;  // the runtime recovers by itself
  if (renderer && self.recovery == Recovery::kNone) {
    // A dead or hung page: reloaded once, so that the window does not stay blank.
    self.recovery = Recovery::kReloading;
    if (self.webView) self.webView->vtbl->Reload(self.webView.get());
    return S_OK;
  }
  // A hung page keeps being reported while its reload is on the way.
  if (kind == wv2::kRenderProcessUnresponsive && self.recovery == Recovery::kReloading) return S_OK;
  // The box opens after this handler has returned: a nested message loop inside a WebView2 event
  // handler is not supported.
  Window* window = &self;
  PostToWindow(self, [window] {
    window->messageBox("The WebView2 process crashed and the application needs to be restarted.", "Error",
                       DialogKind::kError);
    // At once and without the shut-down hook: a running agent is ended by the next start. The status
    // is 0: the only other one is for a machine identity that cannot be read.
    std::fflush(nullptr);
    std::_Exit(0);
  });
  return S_OK;
}

void SwitchOff(wv2::Settings* settings, wv2::PutBool wv2::SettingsVtbl::*setter) {
  if (settings) (settings->vtbl->*setter)(settings, FALSE);
}

// Configures the new web view, hooks its events up and issues the first navigation.
HRESULT OnControllerCreated(Window& self, const WindowRef& ref, const WindowSettings& settings, HRESULT result,
                            wv2::Controller* created) {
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

  wv2::EventToken token{};
  auto* webView = self.webView.get();
  const std::wstring filter = Widen(std::string(kWebView2PageOrigin) + "/*");
  webView->vtbl->AddWebResourceRequestedFilter(webView, filter.c_str(), wv2::kResourceContextAll);
  auto add = [&](auto addMethod, wv2::Handler* handler) {
    (webView->vtbl->*addMethod)(webView, handler, &token);
    reinterpret_cast<IUnknown*>(handler)->Release();  // the web view holds its own reference
  };
  add(&wv2::WebViewVtbl::add_NavigationStarting,
      ComHandler<wv2::WebView*, wv2::NavigationStartingArgs*>::Make(
          wv2::kIidNavigationStarting,
          WhileOpen(ref, [](Window& window, wv2::WebView*, wv2::NavigationStartingArgs* args) {
            return OnNavigationStarting(window, args);
          })));
  add(&wv2::WebViewVtbl::add_NewWindowRequested,
      ComHandler<wv2::WebView*, wv2::NewWindowRequestedArgs*>::Make(
          wv2::kIidNewWindowRequested, WhileOpen(ref, [](Window&, wv2::WebView*, wv2::NewWindowRequestedArgs* args) {
            return OnNewWindowRequested(args);
          })));
  add(&wv2::WebViewVtbl::add_WebResourceRequested,
      ComHandler<wv2::WebView*, wv2::WebResourceRequestedArgs*>::Make(
          wv2::kIidWebResourceRequested,
          WhileOpen(ref, [](Window& window, wv2::WebView*, wv2::WebResourceRequestedArgs* args) {
            return ServeRequest(window, args);
          })));
  add(&wv2::WebViewVtbl::add_WebMessageReceived,
      ComHandler<wv2::WebView*, wv2::WebMessageReceivedArgs*>::Make(
          wv2::kIidWebMessageReceived,
          WhileOpen(ref, [](Window& window, wv2::WebView*, wv2::WebMessageReceivedArgs* args) {
            return ReceiveMessage(window, args);
          })));
  add(&wv2::WebViewVtbl::add_NavigationCompleted,
      ComHandler<wv2::WebView*, wv2::NavigationCompletedArgs*>::Make(
          wv2::kIidNavigationCompleted,
          WhileOpen(ref, [](Window& window, wv2::WebView*, wv2::NavigationCompletedArgs*) {
            return OnNavigationCompleted(window);
          })));
  add(&wv2::WebViewVtbl::add_ProcessFailed,
      ComHandler<wv2::WebView*, wv2::ProcessFailedArgs*>::Make(
          wv2::kIidProcessFailed, WhileOpen(ref, [](Window& window, wv2::WebView*, wv2::ProcessFailedArgs* args) {
            return OnProcessFailed(window, args);
          })));

  FitWebView(self);
  self.minimised = IsIconic(self.hwnd) != FALSE;
  self.controller->vtbl->put_IsVisible(self.controller.get(), self.minimised ? FALSE : TRUE);
  const std::wstring first = Widen(std::string(kWebView2PageOrigin) + "/");
  webView->vtbl->Navigate(webView, first.c_str());
  if (self.onWebViewReady) self.onWebViewReady();
  return S_OK;
}

}  // namespace

DialogAnswer SystemMessageBox(const std::string& text, const std::string& caption, DialogKind kind) {
  const UINT flags = kind == DialogKind::kOkCancel ? (MB_OKCANCEL | MB_ICONINFORMATION) : (MB_OK | MB_ICONERROR);
  const int pressed = MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), flags | MB_SETFOREGROUND);
  return pressed == IDOK ? DialogAnswer::kOk : DialogAnswer::kCancel;
}

std::expected<void, std::string> RunWebView2Window(const AssetTree& tree, const WindowSettings& settings,
                                                   const bridge::Registry& registry, const WindowHooks& hooks,
                                                   const MessageBoxFn& messageBox) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // also in the manifest
  // The runtime check shows its own boxes (a download that failed; Cancel is the user's own answer).
  if (auto runtime = EnsureWebView2Runtime(messageBox); !runtime) return runtime;
  // A GUI program's standard error is seen by nobody: every later start-up error is also shown.
  auto startFailed = [&messageBox](const std::string& text) -> std::expected<void, std::string> {
    messageBox(text, "Error", DialogKind::kError);
    return std::unexpected(text);
  };

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct ComScope {
    HRESULT hr;
    ~ComScope() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } comScope{com};
  // Loaded for the rest of the process: the runtime's threads can outlive the controller's Close.
  auto runtime = LoadRuntime();
  if (!runtime) return startFailed(runtime.error());

  Window self;
  self.messageBox = messageBox;
  self.minWidth = settings.minWidth;
  self.minHeight = settings.minHeight;
  self.assets = std::make_unique<AssetServer>(tree, bridge::PageScript(registry, bridge::WebView2Transport()));
  Window* window = &self;
  self.queue = std::make_unique<bridge::UiQueue>([window] { PostMessageW(window->hwnd, kDispatchMessage, 0, 0); });
  self.dispatcher = std::make_unique<bridge::Dispatcher>(
      registry, [window](std::function<void()> work) { PostToWindow(*window, std::move(work)); });
  const auto ref = std::make_shared<Window*>(&self);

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
  self.hwnd = CreateWindowExW(0, kWindowClass, Widen(settings.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, settings.width, settings.height, nullptr, nullptr, instance, &self);
  if (!self.hwnd) {
    const DWORD error = GetLastError();
    DeleteObject(background);
    return startFailed("cannot create the window: " + ErrorText(error));
  }
  PlaceCentred(self.hwnd, settings.width, settings.height);
  ApplyTitleBarTheme(self.hwnd);
  closeTarget = self.hwnd;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  auto previousInt = std::signal(SIGINT, OnSignal);
  auto previousTerm = std::signal(SIGTERM, OnSignal);

  const bridge::PostEvent postEvent = [window](std::string_view name, const nlohmann::ordered_json& data) {
    PostToWindow(*window, [window, event = bridge::EventMessage(name, data)] { PostToPage(*window, event); });
  };
  self.tray = TrayShell::Create(TrayControls(self), postEvent);
  std::thread startup;
  self.onWebViewReady = [&] {
    if (hooks.onStartup)
      startup = std::thread([&hooks, postEvent, tray = self.tray] { hooks.onStartup(HostContext{postEvent, tray}); });
  };

  std::error_code ignored;  // WebView2 reports a data folder it cannot use by itself
  std::filesystem::create_directories(settings.dataDir, ignored);
  const std::wstring dataDir = settings.dataDir.wstring();
  auto* options = Options::Make();
  auto* environmentCreated = ComHandler<HRESULT, wv2::Environment*>::Make(
      wv2::kIidEnvironmentCompleted,
      WhileOpen(ref, [ref, &settings](Window& window, HRESULT result, wv2::Environment* environment) -> HRESULT {
        if (FAILED(result) || !environment) {
          window.startError = "cannot create the WebView2 environment: " + HresultText(result);
          PostQuitMessage(0);
          return S_OK;
        }
        window.environment = ComRef<wv2::Environment>::Retain(environment);
        auto* controllerCreated = ComHandler<HRESULT, wv2::Controller*>::Make(
            wv2::kIidControllerCompleted,
            WhileOpen(ref, [ref, &settings](Window& window, HRESULT hr, wv2::Controller* controller) {
              return OnControllerCreated(window, ref, settings, hr, controller);
            }));
        const HRESULT hr = environment->vtbl->CreateCoreWebView2Controller(environment, window.hwnd, controllerCreated);
        reinterpret_cast<IUnknown*>(controllerCreated)->Release();
        if (FAILED(hr)) {
          window.startError = "cannot create the web view: " + HresultText(hr);
          PostQuitMessage(0);
        }
        return S_OK;
      }));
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

  const auto closing = std::chrono::steady_clock::now();
  self.tray->Close();
  closeTarget = nullptr;
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  // The controller first, while its parent window still exists; then nothing of WebView2 reaches the
  // window any more: handlers find the reference cleared, late answers find no web view.
  self.closing = true;
  *ref = nullptr;
  if (self.controller) self.controller->vtbl->Close(self.controller.get());
  self.webView.Reset();
  self.controller.Reset();
  self.environment.Reset();
  if (IsWindow(self.hwnd)) DestroyWindow(self.hwnd);
  if (startup.joinable()) startup.join();
  DeleteObject(background);
  if (!self.startError.empty()) return startFailed(self.startError);
  // The hook first: it stops the agent and cancels the calls still in flight; then the program-wide
  // rule for the calls that still run.
  if (hooks.onShutdown) hooks.onShutdown();
  bridge::FinishCallsOrExit([&] { return self.dispatcher->running(); }, closing + bridge::kCallsAtClose);
  self.dispatcher.reset();  // no call runs any more
  self.queue->Clear();
  return {};
}

bool ClaimDesktopInstance() {
  // Held, never closed, until the process ends; the Local namespace is the user's session.
  const HANDLE claim = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  const DWORD error = GetLastError();
  if (claim && error != ERROR_ALREADY_EXISTS) return true;
  if (claim) CloseHandle(claim);
  if (!claim && error != ERROR_ACCESS_DENIED) return true;  // no way to tell: run as before
  // Another start of the program runs: its window comes back to the front, also from the tray, where
  // it is hidden. That window decides itself, as it knows whether its first page has shown it yet.
  if (HWND first = FindWindowW(kWindowClass, nullptr)) {
    DWORD firstProcess = 0;
    GetWindowThreadProcessId(first, &firstProcess);
    // This start is the user's own, so it may hand the foreground on.
    AllowSetForegroundWindow(firstProcess);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(first, ShowWindowRequest(), 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  }
  return false;
}

std::expected<void, std::string> RunDesktopWindow(const WindowSettings& settings, const bridge::Registry& registry,
                                                  const WindowHooks& hooks) {
  return RunWebView2Window(EmbeddedPageTree(), settings, registry, hooks, SystemMessageBox);
}

}  // namespace orv::webhost
