/*
 * Wraps the raw WebView2 tables in small C++ types that keep the ownership rules. Handlers and
 * options are objects of ours that begin with a table pointer, so a cast lets WebView2 call them;
 * they count their own references and delete themselves at zero. ComRef is the caller's side: it
 * holds one reference, whether to an object that WebView2 returned or to one that Make created,
 * and releases it on destruction.
 */
#pragma once
// Our side of the WebView2 COM declarations (webview2_com.h): strings handed across with the COM
// allocator, a reference holder, event and completion handlers made from functions, and the web
// view's environment options.
// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "webview2_com.h"
#include "webview2_runtime.h"
#include "win_util.h"

namespace orv::webhost {

// Takes over a string that WebView2 allocated.
inline std::wstring TakeCoString(LPWSTR text) {
  // Copies first and frees after, so `text` must not be used again. Null becomes an empty string.
  std::wstring value = text ? text : L"";
  if (text) CoTaskMemFree(text);
  return value;
}

// The receiver owns the copy and frees it with CoTaskMemFree. The size counts the terminator:
// "abc" needs (3 + 1) * 2 = 8 bytes. Returns null when memory runs out.
inline LPWSTR CoStringCopy(const std::wstring& value) {
  const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, value.c_str(), bytes);
  return copy;
}

// A completion or event handler: IUnknown plus Invoke(args...) at slot 3, calling `fn`.
template <class... Args>
class ComHandler {
 public:
  // The caller owns the first reference and must release it after passing the handler on. The cast
  // hides the argument types from the compiler, so Args must match exactly what the interface
  // named by `iid` passes to Invoke.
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
    // The reference is added before the pointer is handed out, as COM requires of QueryInterface.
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
    // The count is kept in a local because `self` may no longer exist once it has reached zero.
    const ULONG left = --self->refs_;
    if (left == 0) delete self;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE Invoke(ComHandler* self, Args... args) {
    // An empty function counts as success, so WebView2 sees no error from a handler that does
    // nothing.
    return self->fn_ ? self->fn_(args...) : S_OK;
  }

  static constexpr Vtbl kVtbl{&QueryInterface, &AddRef, &Release, &Invoke};
  // WebView2 reads the table pointer from the object's first bytes; a member placed before it
  // would be taken for the table.
  const Vtbl* vtbl_ = &kVtbl;  // must stay the first member
  // Starts at 1 for the caller of Make, and is atomic because references may be dropped on
  // different threads.
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  std::function<HRESULT(Args...)> fn_;
};

// Holds one reference to a COM object of any of the declared interfaces.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller already owns, without AddRef. For a pointer that is only
  // lent, such as a handler's argument, use Retain.
  explicit ComRef(T* adopted) : ptr_(adopted) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    // Without this test, moving an object onto itself would release the reference it is meant to
    // keep.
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
  // For calls that return an object through a T** parameter. The old reference is released first,
  // since the call overwrites the pointer without looking at it.
  T** out() {
    Reset();
    return &ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  template <class U>
  ComRef<U> Query(const GUID& iid) const {
    U* other = nullptr;
    // A successful QueryInterface has already added a reference, so the result adopts it. An empty
    // holder or a refused id gives an empty ComRef.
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
  // Valid only because vtbl_ is the first member, so both types share one address.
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
  // Each call gives out a fresh copy, so WebView2 can free it without touching our string.
  static HRESULT Get(const std::wstring& value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = CoStringCopy(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT STDMETHODCALLTYPE GetArguments(Self* self, LPWSTR* v) { return Get(Of(self)->arguments_, v); }
  static HRESULT STDMETHODCALLTYPE PutArguments(Self* self, LPCWSTR v) {
    // Replaces the whole string, including the SmartScreen switch set as the default; null clears
    // it.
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

  // The entries are matched by position, getter before setter, in the order of
  // EnvironmentOptionsVtbl. The four string functions of a kind share a signature, so swapping two
  // of them would still compile.
  static constexpr wv2::EnvironmentOptionsVtbl kVtbl{&QueryInterface, &AddRef,      &Release,     &GetArguments,
                                                     &PutArguments,   &GetLanguage, &PutLanguage, &GetTarget,
                                                     &PutTarget,      &GetSso,      &PutSso};
  const wv2::EnvironmentOptionsVtbl* vtbl_ = &kVtbl;  // must stay the first member
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_ = L"--disable-features=msSmartScreenProtection";
  std::wstring language_;
  // Tells WebView2 the oldest runtime we accept; creating the environment fails if the installed
  // one is older.
  std::wstring target_ = platform::win::Widen(kWebView2MinimumVersion);
  BOOL sso_ = FALSE;
};

}  // namespace orv::webhost
