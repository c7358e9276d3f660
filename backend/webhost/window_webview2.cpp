// The desktop window on Windows: a Win32 top-level window holding a WebView2 web view, loaded at run
// time (WebView2Loader.dll beside the executable, else the installed Evergreen runtime; see
// webview2_runtime.h). The pages are served from a fixed http://<name>.localhost origin by
// intercepting every request to it; page script reaches the host through web messages, and each
// answer goes back as a JSON web message posted from the window's thread.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shellapi.h>
#include <dwmapi.h>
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
  bridge::AnswerWaitPolicy answerWait;  // the window's thread only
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
  const DWORD lightTheme = platform::win::ReadRegistryDword(
                               HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                               L"AppsUseLightTheme", platform::win::RegistryView::k64Bit)
                               .value_or(1);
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

HRESULT ReceiveMessage(Window& self, wv2::WebMessageReceivedArgs* args) {
  LPWSTR rawSource = nullptr;
  args->vtbl->get_Source(args, &rawSource);
  // Only pages of our own origin may call the host; a page of any other origin is ignored.
  if (!PageTarget(Narrow(TakeCoString(rawSource)))) return S_OK;
  LPWSTR rawMessage = nullptr;
  if (FAILED(args->vtbl->TryGetWebMessageAsString(args, &rawMessage))) return S_OK;
  const std::string message = Narrow(TakeCoString(rawMessage));
  Window* window = &self;
  auto ready = self.dispatcher->Handle(message, [window](std::string answer) {
    if (!window->webView) return;  // the window has gone
    // The answer message is JSON: the page receives it parsed, with no script to compile.
    window->webView->vtbl->PostWebMessageAsJson(window->webView.get(), Widen(answer).c_str());
  });
  // Most calls take microseconds: answering before this handler returns saves the round through the
  // window's message queue. What was queued before goes first, so answers keep the order in which the
  // calls finished.
  if (const auto wait = self.answerWait.WaitFor(bridge::AnswerWaitPolicy::Clock::now());
      wait.count() > 0 && ready->Wait(wait))
    RunQueued(self);
  self.answerWait.Returned(bridge::AnswerWaitPolicy::Clock::now());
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
  const std::wstring filter = Widen(std::string(kWebView2PageOrigin) + "/*");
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
  self.hwnd = CreateWindowExW(0, kWindowClass, Widen(settings.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, settings.width, settings.height, nullptr, nullptr, instance, &self);
  if (!self.hwnd) {
    DeleteObject(background);
    return std::unexpected("cannot create the window: " + ErrorText(GetLastError()));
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
    log::Line(std::to_string(running) + " call(s) still running " + std::to_string(kShutdownCallGrace.count()) +
              " s after the window closed; ending the process");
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
