// A stand-in for the WebView2 runtime (EmbeddedBrowserWebView.dll), for running the window host under
// wine, where the real runtime does not run. It offers the few interfaces the host uses, through the
// host's own declarations, and acts out what a page and the browser would do, one step after another
// once the first navigation has completed. The steps come from the environment variable
// ORV_WEBVIEW2_STAND_IN, separated by "\n":
//   call <message>   the page posts <message> (a bridge call) from the program's own origin
//   close            the user closes the window
//   close after <n>  the same, once the host has posted <n> web messages to the page (at most 10 s)
//   after <n>        the steps that follow wait until the host has posted <n> web messages (at most 10 s)
//   crash            the browser process ends unexpectedly
//   fail <kind>      a process failure of that COREWEBVIEW2_PROCESS_FAILED_KIND (1: the page's renderer
//                    ended, 2: it hangs)
//   navigate <uri>   the page's main frame asks to navigate (a link, a script); it goes there unless the
//                    host cancels
//   new window <uri> the page asks for a new window
//   document <uri>   the main frame shows another document without asking first (as an error page does)
//   minimise, restore, move   what the user does to the window
//   minimise from the title bar   the user's click on the title bar's button: WM_SYSCOMMAND SC_MINIMIZE
//   tray show, tray click   the tray icon's menu item "显示主窗口" and a click on the icon, as the tray's
//                    window receives them from the notification area
//   state            records how the window stands (below)
//   power <event>    the system's WM_POWERBROADCAST with that power event (4: suspending, 18: resumed
//                    automatically), sent to the window as Windows sends it to every top-level window
// What the host does that a test looks at is listed in ORV_WEBVIEW2_STAND_IN_EVENTS, one a line
// ("visible 0", "position changed", "reload", "navigation <uri> cancelled", "new window <uri> handled",
// "close with parent" or "close without parent"), and the window's state at each "state" step as
// "window shown|hidden, minimised|restored, in front|behind, in the taskbar|not in the taskbar". After the controller's
// Close, the stand-in acts out the late callbacks of a real runtime whose browser is still shutting down (a page's call
// "late", a completed navigation, a renderer crash) from the thread's next message loop, and adds "late done". When the
// host creates its environment, the stand-in puts its own file name into ORV_WEBVIEW2_STAND_IN_LOADED, so that a test
// can tell which copy was loaded. The web messages the host posts as JSON are collected in
// ORV_WEBVIEW2_STAND_IN_POSTED, one a line.
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tray_win.h"  // the tray window's class and messages
#include "webview2_com.h"
#include "window_webview2.h"  // the page origin

namespace wv2 = orv::webhost::wv2;

namespace {

// ---- handlers of the host: IUnknown, then Invoke --------------------------------------------------

struct HandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(wv2::Handler*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(wv2::Handler*);
  ULONG(STDMETHODCALLTYPE* Release)(wv2::Handler*);
  void* Invoke;
};
const HandlerVtbl& VtblOf(wv2::Handler* handler) { return **reinterpret_cast<HandlerVtbl**>(handler); }

// Calls the handler's Invoke with the arguments of its kind.
template <class... Args>
HRESULT Invoke(wv2::Handler* handler, Args... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(wv2::Handler*, Args...);
  return reinterpret_cast<Fn>(VtblOf(handler).Invoke)(handler, args...);
}

// One reference to a handler, held for as long as the stand-in may call it.
class HeldHandler {
 public:
  HeldHandler() = default;
  explicit HeldHandler(wv2::Handler* handler) : handler_(handler) {
    if (handler_) VtblOf(handler_).AddRef(handler_);
  }
  HeldHandler(const HeldHandler& other) : HeldHandler(other.handler_) {}
  HeldHandler& operator=(const HeldHandler& other) {
    HeldHandler copy(other);
    std::swap(handler_, copy.handler_);
    return *this;
  }
  ~HeldHandler() {
    if (handler_) VtblOf(handler_).Release(handler_);
  }
  wv2::Handler* get() const { return handler_; }

 private:
  wv2::Handler* handler_ = nullptr;
};

LPWSTR CoString(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return copy;
}

std::wstring Widen(std::string_view text) {
  std::wstring wide(text.size(), L'\0');
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                       static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(size > 0 ? size : 0));
  return wide;
}

// Work for the window's thread, run from its message loop as a real runtime's callbacks are: each
// piece on a timer of its own that fires once. Timers still set when the host unloads the stand-in
// are taken away, so that no later message loop calls into a DLL that has gone.
std::vector<std::function<void()>> later;
std::vector<UINT_PTR> timers;
void CALLBACK RunLater(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  std::erase(timers, timer);
  if (later.empty()) return;
  auto work = std::move(later.front());
  later.erase(later.begin());
  work();
}
void Later(std::function<void()> work) {
  later.push_back(std::move(work));
  timers.push_back(SetTimer(nullptr, 0, 0, RunLater));
}

// All the stand-in's objects live as long as the process: their reference counts are not kept, and each
// answers every interface it is asked for with itself (the host asks only for later versions of them).
template <class Object>
HRESULT STDMETHODCALLTYPE AnyInterface(Object* self, REFIID, void** object) {
  *object = self;
  return S_OK;
}
template <class Object>
ULONG STDMETHODCALLTYPE Forever(Object*) {
  return 1;
}
template <class Object, class Vtbl>
void SetUnknown(Vtbl& vtbl) {
  vtbl.QueryInterface = &AnyInterface<Object>;
  vtbl.AddRef = &Forever<Object>;
  vtbl.Release = &Forever<Object>;
}

// ---- the objects ------------------------------------------------------------------------------------

HWND parentWindow = nullptr;
HeldHandler navigationCompleted, processFailed, messageReceived;

wv2::WebMessageReceivedArgsVtbl messageArgsVtbl{};
struct MessageArgs {
  const wv2::WebMessageReceivedArgsVtbl* vtbl = &messageArgsVtbl;
  std::wstring message;
} messageArgs;

wv2::NavigationCompletedArgsVtbl navigationArgsVtbl{};
wv2::NavigationCompletedArgs navigationArgs{&navigationArgsVtbl};
wv2::ProcessFailedArgsVtbl processFailedArgsVtbl{};
wv2::ProcessFailedArgs processFailedArgs{&processFailedArgsVtbl};
wv2::SettingsVtbl settingsVtbl{};
wv2::Settings settings{&settingsVtbl};
wv2::WebViewVtbl webViewVtbl{};
wv2::WebView webView{&webViewVtbl};
wv2::ControllerVtbl controllerVtbl{};
wv2::Controller controller{&controllerVtbl};
wv2::WebResourceResponseVtbl responseVtbl{};
wv2::WebResourceResponse response{&responseVtbl};
wv2::EnvironmentVtbl environmentVtbl{};
wv2::Environment environment{&environmentVtbl};

std::wstring posted;  // the host's web messages, one a line
int postedCount = 0;
std::wstring events;  // what the host did, one a line
std::wstring source;  // the main frame's document
bool stepsStarted = false;

void Record(const std::wstring& event) {
  events.append(event).append(L"\n");
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_EVENTS", events.c_str());
}

wv2::NavigationStartingArgsVtbl navigationStartingArgsVtbl{};
struct NavigationStartingArgs {
  const wv2::NavigationStartingArgsVtbl* vtbl = &navigationStartingArgsVtbl;
  std::wstring uri;
  BOOL cancel = FALSE;
} navigationStartingArgs;
wv2::NewWindowRequestedArgsVtbl newWindowArgsVtbl{};
struct NewWindowArgs {
  const wv2::NewWindowRequestedArgsVtbl* vtbl = &newWindowArgsVtbl;
  std::wstring uri;
  BOOL handled = FALSE;
} newWindowArgs;
HeldHandler navigationStarting, newWindowRequested;
int failedKind = 0;

void CompleteNavigation() { Invoke(navigationCompleted.get(), &webView, &navigationArgs); }

// A navigation of the main frame: NavigationStarting first, then, unless cancelled, the new document.
void NavigateMainFrame(const std::wstring& uri) {
  navigationStartingArgs.uri = uri;
  navigationStartingArgs.cancel = FALSE;
  if (navigationStarting.get())
    Invoke(navigationStarting.get(), &webView, reinterpret_cast<wv2::NavigationStartingArgs*>(&navigationStartingArgs));
  if (navigationStartingArgs.cancel) {
    Record(L"navigation " + uri + L" cancelled");
    return;
  }
  source = uri;
  CompleteNavigation();
}

void CallFromPage(const std::wstring& message) {
  messageArgs.message = message;
  Invoke(messageReceived.get(), &webView, reinterpret_cast<wv2::WebMessageReceivedArgs*>(&messageArgs));
}

void Fail(int kind) {
  failedKind = kind;
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_HANDLING", L"1");
  Invoke(processFailed.get(), &webView, &processFailedArgs);
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_HANDLING", nullptr);
}

// Runs `then` once `count` web messages have been posted, looking every 10 ms, 1000 times at most.
void WhenPosted(int count, std::function<void()> then, int looks = 1000) {
  Later([count, then = std::move(then), looks]() mutable {
    if (postedCount >= count || looks <= 0) {
      then();
      return;
    }
    Sleep(10);
    WhenPosted(count, std::move(then), looks - 1);
  });
}

// A window's state as the user and the taskbar see it.
void RecordWindowState() {
  const bool shown = IsWindowVisible(parentWindow) != FALSE;
  const bool minimised = IsIconic(parentWindow) != FALSE;
  // Explorer's rule for a taskbar button: a visible window that no other owns and that is no tool
  // window, or one that asks for a button.
  const LONG_PTR extended = GetWindowLongPtrW(parentWindow, GWL_EXSTYLE);
  const bool inTaskbar =
      shown && ((extended & WS_EX_APPWINDOW) || (!GetWindow(parentWindow, GW_OWNER) && !(extended & WS_EX_TOOLWINDOW)));
  std::wstring state = L"window ";
  state += shown ? L"shown" : L"hidden";
  state += minimised ? L", minimised" : L", restored";
  // In front: where the user sees it and types into it (a minimised window may stay the foreground
  // one when no other window takes over, as under wine).
  state += shown && !minimised && GetForegroundWindow() == parentWindow ? L", in front" : L", behind";
  state += inTaskbar ? L", in the taskbar" : L", not in the taskbar";
  Record(state);
}

// What the notification area hands the tray icon's window.
void SendToTray(UINT message, WPARAM wParam, LPARAM lParam) {
  if (HWND tray = FindWindowW(orv::webhost::kTrayWindowClass, nullptr)) SendMessageW(tray, message, wParam, lParam);
}

// The steps of `script`, from its line `start` on: each is queued at once, up to an "after" step, which
// queues the rest once its web messages have been posted.
void RunSteps(const std::wstring& script, std::size_t start = 0) {
  while (start < script.size()) {
    std::size_t end = script.find(L'\n', start);
    if (end == std::wstring::npos) end = script.size();
    const std::wstring step = script.substr(start, end - start);
    start = end + 1;
    if (step.starts_with(L"call ")) {
      Later([message = step.substr(5)] { CallFromPage(message); });
    } else if (step == L"close") {
      Later([] { PostMessageW(parentWindow, WM_CLOSE, 0, 0); });
    } else if (step.starts_with(L"close after ")) {
      WhenPosted(std::stoi(step.substr(12)), [] { PostMessageW(parentWindow, WM_CLOSE, 0, 0); });
    } else if (step.starts_with(L"after ")) {
      WhenPosted(std::stoi(step.substr(6)), [script, start] { RunSteps(script, start); });
      return;
    } else if (step == L"crash") {
      Later([] { Fail(wv2::kBrowserProcessExited); });
    } else if (step.starts_with(L"fail ")) {
      Later([kind = std::stoi(step.substr(5))] { Fail(kind); });
    } else if (step.starts_with(L"navigate ")) {
      Later([uri = step.substr(9)] { NavigateMainFrame(uri); });
    } else if (step.starts_with(L"new window ")) {
      Later([uri = step.substr(11)] {
        newWindowArgs.uri = uri;
        newWindowArgs.handled = FALSE;
        Invoke(newWindowRequested.get(), &webView, reinterpret_cast<wv2::NewWindowRequestedArgs*>(&newWindowArgs));
        Record(L"new window " + uri + (newWindowArgs.handled ? L" handled" : L" opened"));
      });
    } else if (step.starts_with(L"document ")) {
      Later([uri = step.substr(9)] {
        source = uri;
        Record(L"document shown");
      });
    } else if (step.starts_with(L"power ")) {
      Later([event = std::stoi(step.substr(6))] {
        SendMessageW(parentWindow, WM_POWERBROADCAST, static_cast<WPARAM>(event), 0);
      });
    } else if (step == L"minimise") {
      Later([] { ShowWindow(parentWindow, SW_MINIMIZE); });
    } else if (step == L"minimise from the title bar") {
      Later([] { SendMessageW(parentWindow, WM_SYSCOMMAND, SC_MINIMIZE, 0); });
    } else if (step == L"tray show") {
      Later([] { SendToTray(WM_COMMAND, orv::webhost::kCommandShow, 0); });
    } else if (step == L"tray click") {
      Later(
          [] { SendToTray(orv::webhost::kTrayCallbackMessage, 0, MAKELPARAM(NIN_SELECT, orv::webhost::kTrayIconId)); });
    } else if (step == L"state") {
      Later(RecordWindowState);
    } else if (step == L"restore") {
      Later([] { ShowWindow(parentWindow, SW_RESTORE); });
    } else if (step == L"move") {
      Later([] {
        RECT at{};
        GetWindowRect(parentWindow, &at);
        SetWindowPos(parentWindow, nullptr, at.left + 10, at.top + 10, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      });
    }
  }
}

void Build() {
  SetUnknown<wv2::WebMessageReceivedArgs>(messageArgsVtbl);
  messageArgsVtbl.get_Source = [](wv2::WebMessageReceivedArgs*, LPWSTR* uri) -> HRESULT {
    *uri = CoString(Widen(orv::webhost::kWebView2PageOrigin) + L"/");
    return S_OK;
  };
  messageArgsVtbl.TryGetWebMessageAsString = [](wv2::WebMessageReceivedArgs* self, LPWSTR* message) -> HRESULT {
    *message = CoString(reinterpret_cast<MessageArgs*>(self)->message);
    return S_OK;
  };

  SetUnknown<wv2::NavigationCompletedArgs>(navigationArgsVtbl);
  navigationArgsVtbl.get_IsSuccess = [](wv2::NavigationCompletedArgs*, BOOL* success) -> HRESULT {
    *success = TRUE;
    return S_OK;
  };
  SetUnknown<wv2::ProcessFailedArgs>(processFailedArgsVtbl);
  processFailedArgsVtbl.get_ProcessFailedKind = [](wv2::ProcessFailedArgs*, int* kind) -> HRESULT {
    *kind = failedKind;
    return S_OK;
  };
  SetUnknown<wv2::NavigationStartingArgs>(navigationStartingArgsVtbl);
  navigationStartingArgsVtbl.get_Uri = [](wv2::NavigationStartingArgs* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(reinterpret_cast<NavigationStartingArgs*>(self)->uri);
    return S_OK;
  };
  navigationStartingArgsVtbl.put_Cancel = [](wv2::NavigationStartingArgs* self, BOOL cancel) -> HRESULT {
    reinterpret_cast<NavigationStartingArgs*>(self)->cancel = cancel;
    return S_OK;
  };
  SetUnknown<wv2::NewWindowRequestedArgs>(newWindowArgsVtbl);
  newWindowArgsVtbl.get_Uri = [](wv2::NewWindowRequestedArgs* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(reinterpret_cast<NewWindowArgs*>(self)->uri);
    return S_OK;
  };
  newWindowArgsVtbl.put_Handled = [](wv2::NewWindowRequestedArgs* self, BOOL handled) -> HRESULT {
    reinterpret_cast<NewWindowArgs*>(self)->handled = handled;
    return S_OK;
  };
  SetUnknown<wv2::WebResourceResponse>(responseVtbl);

  SetUnknown<wv2::Settings>(settingsVtbl);
  const wv2::PutBool accept = [](wv2::Settings*, BOOL) -> HRESULT { return S_OK; };
  settingsVtbl.put_IsStatusBarEnabled = settingsVtbl.put_AreDevToolsEnabled = accept;
  settingsVtbl.put_AreDefaultContextMenusEnabled = settingsVtbl.put_AreBrowserAcceleratorKeysEnabled = accept;
  settingsVtbl.put_IsSwipeNavigationEnabled = accept;

  SetUnknown<wv2::WebView>(webViewVtbl);
  webViewVtbl.get_Settings = [](wv2::WebView*, wv2::Settings** out) -> HRESULT {
    *out = &settings;
    return S_OK;
  };
  webViewVtbl.get_Source = [](wv2::WebView*, LPWSTR* uri) -> HRESULT {
    *uri = CoString(source);
    return S_OK;
  };
  webViewVtbl.Navigate = [](wv2::WebView*, LPCWSTR uri) -> HRESULT {
    Later([uri = std::wstring(uri)] {
      NavigateMainFrame(uri);
      if (!std::exchange(stepsStarted, true)) {
        wchar_t buffer[8192] = {};
        GetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN", buffer, static_cast<DWORD>(std::size(buffer)));
        RunSteps(buffer);
      }
    });
    return S_OK;
  };
  webViewVtbl.Reload = [](wv2::WebView*) -> HRESULT {
    Record(L"reload");
    Later([] { NavigateMainFrame(source); });
    return S_OK;
  };
  webViewVtbl.add_NavigationStarting = [](wv2::WebView*, wv2::Handler* handler, wv2::EventToken*) -> HRESULT {
    navigationStarting = HeldHandler(handler);
    return S_OK;
  };
  webViewVtbl.add_NewWindowRequested = [](wv2::WebView*, wv2::Handler* handler, wv2::EventToken*) -> HRESULT {
    newWindowRequested = HeldHandler(handler);
    return S_OK;
  };
  webViewVtbl.add_NavigationCompleted = [](wv2::WebView*, wv2::Handler* handler, wv2::EventToken*) -> HRESULT {
    navigationCompleted = HeldHandler(handler);
    return S_OK;
  };
  webViewVtbl.add_ProcessFailed = [](wv2::WebView*, wv2::Handler* handler, wv2::EventToken*) -> HRESULT {
    processFailed = HeldHandler(handler);
    return S_OK;
  };
  webViewVtbl.add_WebMessageReceived = [](wv2::WebView*, wv2::Handler* handler, wv2::EventToken*) -> HRESULT {
    messageReceived = HeldHandler(handler);
    return S_OK;
  };
  webViewVtbl.add_WebResourceRequested = [](wv2::WebView*, wv2::Handler*, wv2::EventToken*) -> HRESULT { return S_OK; };
  webViewVtbl.AddWebResourceRequestedFilter = [](wv2::WebView*, LPCWSTR, int) -> HRESULT { return S_OK; };
  webViewVtbl.PostWebMessageAsJson = [](wv2::WebView*, LPCWSTR json) -> HRESULT {
    posted.append(json).append(L"\n");
    ++postedCount;
    SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_POSTED", posted.c_str());
    return S_OK;
  };

  SetUnknown<wv2::Controller>(controllerVtbl);
  controllerVtbl.put_IsVisible = [](wv2::Controller*, BOOL visible) -> HRESULT {
    Record(visible ? L"visible 1" : L"visible 0");
    return S_OK;
  };
  controllerVtbl.NotifyParentWindowPositionChanged = [](wv2::Controller*) -> HRESULT {
    Record(L"position changed");
    return S_OK;
  };
  controllerVtbl.put_Bounds = [](wv2::Controller*, RECT) -> HRESULT { return S_OK; };
  controllerVtbl.MoveFocus = [](wv2::Controller*, int) -> HRESULT { return S_OK; };
  controllerVtbl.Close = [](wv2::Controller*) -> HRESULT {
    Record(IsWindow(parentWindow) ? L"close with parent" : L"close without parent");
    // The browser shuts down after Close returns; what it had under way still arrives.
    Later([] {
      CallFromPage(L"{\"id\":99,\"name\":\"test.Call.Late\",\"args\":[]}");
      CompleteNavigation();
      Fail(wv2::kRenderProcessExited);
      Record(L"late done");
    });
    return S_OK;
  };
  controllerVtbl.get_CoreWebView2 = [](wv2::Controller*, wv2::WebView** out) -> HRESULT {
    *out = &webView;
    return S_OK;
  };
  controllerVtbl.put_DefaultBackgroundColor = [](wv2::Controller*, wv2::Color) -> HRESULT { return S_OK; };

  SetUnknown<wv2::Environment>(environmentVtbl);
  environmentVtbl.CreateCoreWebView2Controller = [](wv2::Environment*, HWND parent,
                                                    wv2::Handler* completed) -> HRESULT {
    parentWindow = parent;
    Later([held = HeldHandler(completed)] { Invoke(held.get(), S_OK, &controller); });
    return S_OK;
  };
  environmentVtbl.CreateWebResourceResponse = [](wv2::Environment*, IStream*, int, LPCWSTR, LPCWSTR,
                                                 wv2::WebResourceResponse** out) -> HRESULT {
    *out = &response;
    return S_OK;
  };
  environmentVtbl.get_BrowserVersionString = [](wv2::Environment*, LPWSTR* version) -> HRESULT {
    *version = CoString(L"120.0.0.0");
    return S_OK;
  };
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool, int, LPCWSTR, IUnknown*, wv2::Handler* completed) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(self, path, static_cast<DWORD>(std::size(path)));
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_LOADED", path);
  posted.clear();
  postedCount = 0;
  events.clear();
  source.clear();
  stepsStarted = false;
  failedKind = 0;
  navigationStarting = newWindowRequested = HeldHandler();
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_POSTED", nullptr);
  SetEnvironmentVariableW(L"ORV_WEBVIEW2_STAND_IN_EVENTS", nullptr);
  Build();
  Later([held = HeldHandler(completed)] { Invoke(held.get(), S_OK, &environment); });
  return S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH)
    for (const UINT_PTR timer : timers) KillTimer(nullptr, timer);
  return TRUE;
}
