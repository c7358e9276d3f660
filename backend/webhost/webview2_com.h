/*
 * Describes the memory layout of the WebView2 objects so that plain C++ can call them: an object
 * is seen as a struct whose one member points to a table of functions, and each call passes the
 * object itself as the first argument. The environment makes a controller, the controller gives
 * the web view, and the web view gives its settings and reports events to handlers, which receive
 * an arguments object. The environment options go the other way: we supply the table and WebView2
 * calls it. Nothing here counts references or frees strings by itself, so callers must pair AddRef
 * with Release and check each HRESULT.
 */
#pragma once
// The few WebView2 COM interfaces this program uses, declared from Microsoft's public reference as
// C-style vtables (no SDK header or library is needed to build). Slots that we never call are
// padding; every slot we use is pinned by a static_assert on its offset, so a mistake here fails the
// build instead of calling the wrong method. Slots 0-2 are IUnknown's.
#include <objidl.h>
#include <windows.h>

#include <cstddef>

namespace orv::webhost::wv2 {

// {A, R, G, B}, passed by value. Alpha must be 0 or 255.
struct Color {
  // The order of the bytes is the order in memory, alpha first: opaque red is {255, 255, 0, 0}. A
  // COLORREF made by RGB() has red first and no alpha, so it must be converted field by field, not
  // copied over.
  BYTE A, R, G, B;
};
// Filled in by the add_ calls to identify one registration. The matching remove_ slots are padding
// here, so with these declarations a handler that was added stays until the web view itself goes.
struct EventToken {
  __int64 value;
};

using Unused = void*;

// The vtables are laid out as tables (slot numbers in a column), which the formatter would take
// apart.
// clang-format off
#define ORV_WV2_IUNKNOWN(Self)                                                          \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * self, REFIID iid, void** object); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self * self);                                     \
  ULONG(STDMETHODCALLTYPE* Release)(Self * self)

// Slot n must lie n pointers into the table: slot 25 is at byte 200 in a 64-bit build and at byte
// 100 in a 32-bit one. This catches a wrong padding count, but not a wrong signature, nor a slot
// number that is itself mistaken.
#define ORV_WV2_SLOT(Vtbl, member, slot) \
  static_assert(offsetof(Vtbl, member) == (slot) * sizeof(void*), #member " must be slot " #slot)

// Declared ahead because the tables below name each other's types in their signatures before those
// types are defined.
struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebResourceRequestedArgs;
struct WebResourceRequest;
struct WebResourceResponse;
struct WebMessageReceivedArgs;
struct NavigationCompletedArgs;
struct NavigationStartingArgs;
struct NewWindowRequestedArgs;
struct ProcessFailedArgs;
struct Handler;  // any handler object of ours: IUnknown, then Invoke at slot 3

// ICoreWebView2Environment
struct EnvironmentVtbl {
  ORV_WV2_IUNKNOWN(Environment);
  // Returns before the controller exists: the outcome arrives later in the handler's Invoke as an
  // HRESULT and a Controller pointer, on the calling thread, which must therefore keep pumping
  // messages. That pointer is only lent for the call, so a handler that keeps it must add a
  // reference.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment* self, HWND parent, Handler* completed);
  // Answers at once, unlike the controller's creation. The caller owns the reference placed in
  // `response` and still has to release it after handing the response to put_Response.
  HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(Environment* self, IStream* content, int statusCode,
                                                        LPCWSTR reasonPhrase, LPCWSTR headers,
                                                        WebResourceResponse** response);
  // Like the other LPWSTR* getters that WebView2 implements, this allocates the string with the
  // COM allocator and leaves the caller to free it; TakeCoString does both the copy and the free.
  HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(Environment* self, LPWSTR* version);
};
ORV_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);
ORV_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse, 4);
ORV_WV2_SLOT(EnvironmentVtbl, get_BrowserVersionString, 5);
struct Environment {
  // The table pointer must be the first member, since that is where a COM object keeps it. Use
  // these structs only through pointers that WebView2 gave: the real object behind one is larger,
  // so creating or copying the struct makes no usable object.
  const EnvironmentVtbl* vtbl;
};

// ICoreWebView2Controller and ICoreWebView2Controller2 (which adds slots 26-27)
struct ControllerVtbl {
  // Fills slots 0-2, so the first member written after it is slot 3. The order of the members is
  // the interface: adding, removing or moving one shifts all that follow.
  ORV_WV2_IUNKNOWN(Controller);
  Unused get_IsVisible;                                                  // 3
  // Separate from the visibility of the parent window: hiding or minimising the parent does not
  // change it, so the host has to set it.
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller* self, BOOL visible);  // 4
  Unused get_Bounds;                                                     // 5
  // The rectangle is in the parent's client coordinates. The web view does not follow the parent's
  // size, so this has to be called again after each resize.
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller* self, RECT bounds);  // 6
  // An array pads several slots at once; its length is last minus first plus one, here 11 - 7 + 1
  // = 5.
  Unused slots7to11[5];
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(Controller* self, int reason);  // 12
  Unused slots13to22[10];
  // To be called when the parent window moves, because WebView2 places some of its own popups by
  // screen position and does not see the parent's move.
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller* self);  // 23
  // Shuts the web view down, which is not the same as Release: references may still be held
  // afterwards, and they still have to be released.
  HRESULT(STDMETHODCALLTYPE* Close)(Controller* self);                           // 24
  // Hands out a new reference, which the caller must release; ComRef::out takes it directly.
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller* self, WebView** webView);  // 25
  // ICoreWebView2Controller2 only:
  Unused get_DefaultBackgroundColor;                                                   // 26
  // Lies beyond the end of the first version's table, so call it only on a pointer obtained
  // through QueryInterface with kIidController2. On a plain controller pointer the slot may not
  // exist, and the call would jump to whatever lies there.
  HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(Controller* self, Color color);  // 27
};
ORV_WV2_SLOT(ControllerVtbl, put_IsVisible, 4);
ORV_WV2_SLOT(ControllerVtbl, put_Bounds, 6);
ORV_WV2_SLOT(ControllerVtbl, MoveFocus, 12);
ORV_WV2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged, 23);
ORV_WV2_SLOT(ControllerVtbl, Close, 24);
ORV_WV2_SLOT(ControllerVtbl, get_CoreWebView2, 25);
ORV_WV2_SLOT(ControllerVtbl, put_DefaultBackgroundColor, 27);
struct Controller {
  const ControllerVtbl* vtbl;
};
// The `reason` for MoveFocus when the host itself gives the page the focus, as opposed to the user
// tabbing into it.
inline constexpr int kMoveFocusProgrammatic = 0;

// ICoreWebView2
struct WebViewVtbl {
  ORV_WV2_IUNKNOWN(WebView);
  // The pointer returned is the first version of the settings; the later setters need a further
  // QueryInterface on it.
  HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView* self, Settings** settings);  // 3
  HRESULT(STDMETHODCALLTYPE* get_Source)(WebView* self, LPWSTR* uri);          // 4
  HRESULT(STDMETHODCALLTYPE* Navigate)(WebView* self, LPCWSTR uri);             // 5
  Unused NavigateToString;                                                      // 6
  // Raised before the navigation goes ahead, so its handler can still stop it with put_Cancel.
  // Like the other add_ calls, this takes its own reference to the handler, and the caller's
  // reference remains the caller's to release.
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView* self, Handler* handler, EventToken* token);  // 7
  Unused slots8to14[7];
  // Raised for failed navigations too; get_IsSuccess on the arguments tells the two apart.
  HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)(WebView* self, Handler* handler, EventToken* token);  // 15
  Unused remove_NavigationCompleted;                                                                     // 16
  Unused slots17to24[8];
  HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(WebView* self, Handler* handler, EventToken* token);  // 25
  Unused remove_ProcessFailed;                                                                     // 26
  Unused AddScriptToExecuteOnDocumentCreated;                                                      // 27
  Unused RemoveScriptToExecuteOnDocumentCreated;                                                   // 28
  Unused ExecuteScript;                                                                            // 29
  Unused CapturePreview;                                                                         // 30
  HRESULT(STDMETHODCALLTYPE* Reload)(WebView* self);                                             // 31
  // The text must be valid JSON, otherwise the call fails. The page receives the parsed value, not
  // the text, in its chrome.webview message event.
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView* self, LPCWSTR json);                  // 32
  Unused PostWebMessageAsString;                                                                 // 33
  // Fires when the page calls chrome.webview.postMessage.
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView* self, Handler* handler, EventToken* token);  // 34
  Unused remove_WebMessageReceived;                                                                     // 35
  Unused slots36to43[8];
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(WebView* self, Handler* handler, EventToken* token);  // 44
  Unused slots45to54[10];
  // Has no effect alone: the event is raised only for requests that match a filter added with
  // AddWebResourceRequestedFilter, so both calls are needed.
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(WebView* self, Handler* handler, EventToken* token);  // 55
  Unused remove_WebResourceRequested;                                                                     // 56
  // The address is a pattern in which * stands for any run of characters and ? for one. `context`
  // narrows the match by kind of resource.
  HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(WebView* self, LPCWSTR uri, int context);       // 57
};
ORV_WV2_SLOT(WebViewVtbl, get_Settings, 3);
ORV_WV2_SLOT(WebViewVtbl, get_Source, 4);
ORV_WV2_SLOT(WebViewVtbl, Navigate, 5);
ORV_WV2_SLOT(WebViewVtbl, add_NavigationStarting, 7);
ORV_WV2_SLOT(WebViewVtbl, Reload, 31);
ORV_WV2_SLOT(WebViewVtbl, add_NewWindowRequested, 44);
ORV_WV2_SLOT(WebViewVtbl, add_NavigationCompleted, 15);
ORV_WV2_SLOT(WebViewVtbl, add_ProcessFailed, 25);
ORV_WV2_SLOT(WebViewVtbl, PostWebMessageAsJson, 32);
ORV_WV2_SLOT(WebViewVtbl, add_WebMessageReceived, 34);
ORV_WV2_SLOT(WebViewVtbl, add_WebResourceRequested, 55);
ORV_WV2_SLOT(WebViewVtbl, AddWebResourceRequestedFilter, 57);
struct WebView {
  const WebViewVtbl* vtbl;
};
// The filter context that matches requests of whatever kind: documents, scripts, images, fetches
// and the rest.
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_PROCESS_FAILED_KIND (the kinds this program acts on)
inline constexpr int kBrowserProcessExited = 0;
// The page's process is gone but the web view object remains, so Reload can bring the page back.
// After a browser process exit, by contrast, the controller is closed and has to be created anew.
inline constexpr int kRenderProcessExited = 1;
// Nothing has exited here: the page has stopped responding, and the event may come again while
// that lasts.
inline constexpr int kRenderProcessUnresponsive = 2;

// ICoreWebView2Settings, with the slots of Settings3 (23-24) and Settings6 (31-32); those are called
// only on the pointer that QueryInterface gave for that version.
using PutBool = HRESULT(STDMETHODCALLTYPE*)(Settings* self, BOOL value);
// One table covers several versions of the interface, which is possible because each version only
// appends to the one before. The setters take BOOL, a four-byte int, not the one-byte C++ bool.
struct SettingsVtbl {
  ORV_WV2_IUNKNOWN(Settings);
  // Two names in one declaration take two slots in the order written, so the getter is slot 3 and
  // the setter slot 4.
  Unused get_IsScriptEnabled, put_IsScriptEnabled;                      // 3, 4
  Unused get_IsWebMessageEnabled, put_IsWebMessageEnabled;              // 5, 6
  Unused get_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled;  // 7, 8
  Unused get_IsStatusBarEnabled;                                        // 9
  PutBool put_IsStatusBarEnabled;                                       // 10
  Unused get_AreDevToolsEnabled;                                        // 11
  PutBool put_AreDevToolsEnabled;                                       // 12
  Unused get_AreDefaultContextMenusEnabled;                             // 13
  PutBool put_AreDefaultContextMenusEnabled;                            // 14
  // Getter and setter pairs: three for host objects, zoom and the error page make slots 15-20, and
  // the user agent adds 21-22, which gives 8.
  Unused slots15to22[8];  // host objects, zoom, error page; Settings2's user agent
  Unused get_AreBrowserAcceleratorKeysEnabled;  // 23
  PutBool put_AreBrowserAcceleratorKeysEnabled;  // 24
  // Two autofill pairs take slots 25-28 and the pinch zoom pair 29-30, which gives 6.
  Unused slots25to30[6];  // Settings4's autofill, Settings5's pinch zoom
  Unused get_IsSwipeNavigationEnabled;  // 31
  PutBool put_IsSwipeNavigationEnabled;  // 32
};
ORV_WV2_SLOT(SettingsVtbl, put_IsStatusBarEnabled, 10);
ORV_WV2_SLOT(SettingsVtbl, put_AreDevToolsEnabled, 12);
ORV_WV2_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
ORV_WV2_SLOT(SettingsVtbl, put_AreBrowserAcceleratorKeysEnabled, 24);
ORV_WV2_SLOT(SettingsVtbl, put_IsSwipeNavigationEnabled, 32);
struct Settings {
  const SettingsVtbl* vtbl;
};

// ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedArgsVtbl {
  ORV_WV2_IUNKNOWN(WebResourceRequestedArgs);
  HRESULT(STDMETHODCALLTYPE* get_Request)(WebResourceRequestedArgs* self, WebResourceRequest** request);  // 3
  Unused get_Response;                                                                                  // 4
  // Supplies the answer to the request. If the handler sets none, the request goes on to the
  // network as usual.
  HRESULT(STDMETHODCALLTYPE* put_Response)(WebResourceRequestedArgs* self, WebResourceResponse* response);  // 5
};
ORV_WV2_SLOT(WebResourceRequestedArgsVtbl, get_Request, 3);
ORV_WV2_SLOT(WebResourceRequestedArgsVtbl, put_Response, 5);
struct WebResourceRequestedArgs {
  const WebResourceRequestedArgsVtbl* vtbl;
};

// ICoreWebView2WebResourceRequest
struct WebResourceRequestVtbl {
  ORV_WV2_IUNKNOWN(WebResourceRequest);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(WebResourceRequest* self, LPWSTR* uri);  // 3
  Unused put_Uri;                                                             // 4
  HRESULT(STDMETHODCALLTYPE* get_Method)(WebResourceRequest* self, LPWSTR* method);  // 5
};
ORV_WV2_SLOT(WebResourceRequestVtbl, get_Uri, 3);
ORV_WV2_SLOT(WebResourceRequestVtbl, get_Method, 5);
struct WebResourceRequest {
  const WebResourceRequestVtbl* vtbl;
};

// ICoreWebView2WebResourceResponse: only handed back to WebView2.
struct WebResourceResponseVtbl {
  // A table of just slots 0-2 is enough, since we only need to release a response; the real
  // object's table goes on beyond them.
  ORV_WV2_IUNKNOWN(WebResourceResponse);
};
struct WebResourceResponse {
  const WebResourceResponseVtbl* vtbl;
};

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedArgsVtbl {
  ORV_WV2_IUNKNOWN(WebMessageReceivedArgs);
  // The address of the document that posted the message, which lets a handler tell its own page
  // from another one.
  HRESULT(STDMETHODCALLTYPE* get_Source)(WebMessageReceivedArgs* self, LPWSTR* source);  // 3
  Unused get_WebMessageAsJson;                                                          // 4
  // Fails when the page posted something other than a string, so check the HRESULT before using
  // `message`.
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(WebMessageReceivedArgs* self, LPWSTR* message);  // 5
};
ORV_WV2_SLOT(WebMessageReceivedArgsVtbl, get_Source, 3);
ORV_WV2_SLOT(WebMessageReceivedArgsVtbl, TryGetWebMessageAsString, 5);
struct WebMessageReceivedArgs {
  const WebMessageReceivedArgsVtbl* vtbl;
};

// ICoreWebView2NavigationCompletedEventArgs
struct NavigationCompletedArgsVtbl {
  ORV_WV2_IUNKNOWN(NavigationCompletedArgs);
  HRESULT(STDMETHODCALLTYPE* get_IsSuccess)(NavigationCompletedArgs* self, BOOL* success);  // 3
};
ORV_WV2_SLOT(NavigationCompletedArgsVtbl, get_IsSuccess, 3);
struct NavigationCompletedArgs {
  const NavigationCompletedArgsVtbl* vtbl;
};

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingArgsVtbl {
  ORV_WV2_IUNKNOWN(NavigationStartingArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs* self, LPWSTR* uri);  // 3
  Unused get_IsUserInitiated, get_IsRedirected, get_RequestHeaders, get_Cancel;    // 4-7
  // TRUE abandons the navigation and leaves the present document in place. It must be set before
  // the handler returns.
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs* self, BOOL cancel);  // 8
};
ORV_WV2_SLOT(NavigationStartingArgsVtbl, get_Uri, 3);
ORV_WV2_SLOT(NavigationStartingArgsVtbl, put_Cancel, 8);
struct NavigationStartingArgs {
  const NavigationStartingArgsVtbl* vtbl;
};

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedArgsVtbl {
  ORV_WV2_IUNKNOWN(NewWindowRequestedArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NewWindowRequestedArgs* self, LPWSTR* uri);  // 3
  Unused put_NewWindow, get_NewWindow;                                            // 4, 5
  // TRUE tells WebView2 that the host has dealt with the request; otherwise it opens a window of
  // its own for the address.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedArgs* self, BOOL handled);  // 6
};
ORV_WV2_SLOT(NewWindowRequestedArgsVtbl, get_Uri, 3);
ORV_WV2_SLOT(NewWindowRequestedArgsVtbl, put_Handled, 6);
struct NewWindowRequestedArgs {
  const NewWindowRequestedArgsVtbl* vtbl;
};

// ICoreWebView2ProcessFailedEventArgs
struct ProcessFailedArgsVtbl {
  ORV_WV2_IUNKNOWN(ProcessFailedArgs);
  // Gives one of the process failure kinds; values beyond the three constants above can arrive, so
  // a handler needs a default case.
  HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ProcessFailedArgs* self, int* kind);  // 3
};
ORV_WV2_SLOT(ProcessFailedArgsVtbl, get_ProcessFailedKind, 3);
struct ProcessFailedArgs {
  const ProcessFailedArgsVtbl* vtbl;
};

// ICoreWebView2EnvironmentOptions, implemented by us: getters hand out CoTaskMemAlloc'd copies.
struct EnvironmentOptions;
// The one table here that we fill, so its order decides which of our functions WebView2 reaches.
// Slots without a use must still hold a real function, since WebView2 may call them.
struct EnvironmentOptionsVtbl {
  ORV_WV2_IUNKNOWN(EnvironmentOptions);
  HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(EnvironmentOptions* self, LPWSTR* value);  // 3
  HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(EnvironmentOptions* self, LPCWSTR value);  // 4
  HRESULT(STDMETHODCALLTYPE* get_Language)(EnvironmentOptions* self, LPWSTR* value);                    // 5
  HRESULT(STDMETHODCALLTYPE* put_Language)(EnvironmentOptions* self, LPCWSTR value);                    // 6
  HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(EnvironmentOptions* self, LPWSTR* value);  // 7
  HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(EnvironmentOptions* self, LPCWSTR value);  // 8
  HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions* self, BOOL* allow);  // 9
  HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions* self, BOOL allow);  // 10
};
ORV_WV2_SLOT(EnvironmentOptionsVtbl, get_AdditionalBrowserArguments, 3);
ORV_WV2_SLOT(EnvironmentOptionsVtbl, get_TargetCompatibleBrowserVersion, 7);
ORV_WV2_SLOT(EnvironmentOptionsVtbl, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);

// Interface ids, from the public reference.
inline constexpr GUID kIidController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Ask for this before calling slot 24, and for kIidSettings6 before slot 32. An older runtime
// refuses the id, and the setter must then be left alone.
inline constexpr GUID kIidSettings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID kIidSettings6 = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
inline constexpr GUID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// Identifies a handler object to WebView2. The id has to match the arguments of Invoke: the two
// completion handlers take an HRESULT and the new object, the event handlers below take the sender
// and its arguments object.
inline constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidWebResourceRequested = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIidNavigationCompleted = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID kIidNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNewWindowRequested = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidProcessFailed = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

// The loader's exports (WebView2Loader.dll) and the runtime's own entry (EmbeddedBrowserWebView.dll).
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                                EnvironmentOptions* options, Handler* completed);
using GetAvailableVersionFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPWSTR* version);
using CreateEnvironmentInternalFn = HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                             LPCWSTR userDataFolder, IUnknown* options,
                                                             Handler* completed);

#undef ORV_WV2_IUNKNOWN
#undef ORV_WV2_SLOT
// clang-format on

}  // namespace orv::webhost::wv2
