// install-probe: reads installed things through the Windows API, for the installer tests under wine.
// It prints "key=value" lines and judges nothing; the test compares them with what it expects.
//   install-probe resources FILE   the version resource (fixed versions and strings), the execution
//                                  level that the manifest requests, and whether an icon is carried
//   install-probe shortcut FILE    a shell link's target (as stored text, and from its item list),
//                                  arguments, working folder and icon
// Exit status 0, 1 when FILE cannot be read as asked, 2 on a wrong command line.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "win_util.h"

namespace {

using orv::platform::win::Narrow;

// The line is built whole and written by its length, not through a format string, so a percent
// sign in a path or an argument comes out unchanged.
void Print(const std::string& key, const std::string& value) {
  const std::string line = key + "=" + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string Dotted(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
         std::to_string(LOWORD(low));
}

// False means that no version data could be read at all. Once the block is loaded the result is
// true, and a part that is absent only leaves its line out of the output.
bool PrintVersion(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return false;

  // VerQueryValueW hands out pointers into `data`, so `data` must outlive each use of `fixed`,
  // `translation` and `value`.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    Print("file_version", Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    Print("product_version", Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  }
  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  // Without a language table the names of the string blocks are unknown. The fixed versions may
  // already be printed, so this still counts as success.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return true;
  wchar_t block[64];
  // The block name is language and code page as four hex digits each: 0x0409 and 0x04b0 give
  // \StringFileInfo\040904b0\. Only the first entry of the table is used.
  std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language, translation->codePage);
  for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
    wchar_t* value = nullptr;
    if (VerQueryValueW(data.data(), (std::wstring(block) + key).c_str(), reinterpret_cast<void**>(&value), &length) &&
        value && length > 0)
      Print(Narrow(key), Narrow(std::wstring(value, wcsnlen(value, length))));
  }
  return true;
}

// The first manifest resource, as text.
std::optional<std::string> Manifest(HMODULE module) {
  // Carries the result out of the enumeration callback, which captures nothing and gets this only
  // as an LONG_PTR. `name` may point into `text`, so the struct must stay in place until the
  // lookup below is done.
  struct Found {
    LPCWSTR name = nullptr;
    std::wstring text;
  } found;
  EnumResourceNamesW(
      module, MAKEINTRESOURCEW(24),
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        auto* found = reinterpret_cast<Found*>(param);
        // A resource name is either a small integer packed into the pointer, which must not be
        // dereferenced, or a real string. The string is copied because it need not remain valid
        // after the callback returns.
        if (IS_INTRESOURCE(name)) {
          found->name = name;
        } else {
          found->text = name;
          found->name = found->text.c_str();
        }
        return FALSE;  // the first is enough
      },
      reinterpret_cast<LONG_PTR>(&found));
  // Stopping early makes EnumResourceNamesW itself return FALSE, so success is judged by `name`
  // and not by its result.
  if (!found.name) return std::nullopt;
  HRSRC resource = FindResourceW(module, found.name, MAKEINTRESOURCEW(24));
  HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return std::nullopt;
  // The resource has no terminating null, hence the explicit size. The copy does not depend on the
  // module staying loaded.
  return std::string(static_cast<const char*>(bytes), SizeofResource(module, resource));
}

// The value of the attribute `level` of requestedExecutionLevel.
std::string ExecutionLevel(const std::string& manifest) {
  const std::size_t element = manifest.find("requestedExecutionLevel");
  if (element == std::string::npos) return "none";
  const std::size_t end = manifest.find('>', element);
  const std::size_t attribute = manifest.find("level=\"", element);
  // An attribute found beyond the closing '>' belongs to a later element and does not count.
  if (attribute == std::string::npos || attribute > end) return "none";
  // 7 is the length of level=" so `start` is the first character of the value: level="asInvoker"
  // gives asInvoker.
  const std::size_t start = attribute + 7, close = manifest.find('"', start);
  return manifest.substr(start, close - start);
}

// The callback runs only if a resource of this type exists, so being called once is the answer and
// it stops there.
bool CarriesIcon(HMODULE module) {
  bool any = false;
  EnumResourceNamesW(
      module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR param) -> BOOL {
        *reinterpret_cast<bool*>(param) = true;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&any));
  return any;
}

int Resources(const std::wstring& file) {
  if (!PrintVersion(file)) Print("version", "none");
  // Mapped as data only: no code of FILE runs and its imports are not resolved, yet the resource
  // functions accept the handle.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    std::fprintf(stderr, "cannot load %s: %s\n", Narrow(file).c_str(), orv::platform::win::LastErrorText().c_str());
    return 1;
  }
  const std::optional<std::string> manifest = Manifest(module);
  Print("execution_level", manifest ? ExecutionLevel(*manifest) : "none");
  Print("icon", CarriesIcon(module) ? "yes" : "no");
  FreeLibrary(module);
  return 0;
}

int Shortcut(const std::wstring& file) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  int status = 1;
  // Each step needs the one before it, and the chain stops at the first failure. A pointer not
  // reached stays null, which the releases below rely on.
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
    // One buffer serves all the queries and keeps its full length, so the values are read through
    // c_str(), up to the first null, to leave out remains of a longer earlier answer.
    std::wstring text(MAX_PATH * 4, L'\0');
    int iconIndex = 0;
    if (SUCCEEDED(link->GetPath(text.data(), static_cast<int>(text.size()), nullptr, SLGP_RAWPATH)))
      Print("target", Narrow(text.c_str()));
    PIDLIST_ABSOLUTE idList = nullptr;
    // A link without an item list can still report success, with a null list. A list that is
    // returned belongs to the caller and is freed here.
    if (SUCCEEDED(link->GetIDList(&idList)) && idList) {
      if (SHGetPathFromIDListW(idList, text.data())) Print("target_id_list", Narrow(text.c_str()));
      CoTaskMemFree(idList);
    }
    if (SUCCEEDED(link->GetArguments(text.data(), static_cast<int>(text.size()))))
      Print("arguments", Narrow(text.c_str()));
    if (SUCCEEDED(link->GetWorkingDirectory(text.data(), static_cast<int>(text.size()))))
      Print("working_folder", Narrow(text.c_str()));
    if (SUCCEEDED(link->GetIconLocation(text.data(), static_cast<int>(text.size()), &iconIndex)))
      Print("icon", Narrow(text.c_str()) + "," + std::to_string(iconIndex));
    // Loading the link decides the status. A single query that fails only leaves its line out.
    status = 0;
  } else {
    std::fprintf(stderr, "cannot read the shortcut %s\n", Narrow(file).c_str());
  }
  // Both interfaces must be released before CoUninitialize closes COM on this thread.
  if (persist) persist->Release();
  if (link) link->Release();
  CoUninitialize();
  return status;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  // Stays 2 unless a mode matches exactly, with one FILE after it; otherwise the mode's own 0 or 1
  // replaces it.
  int status = 2;
  if (args && count == 3 && std::wstring(args[1]) == L"resources")
    status = Resources(args[2]);
  else if (args && count == 3 && std::wstring(args[1]) == L"shortcut")
    status = Shortcut(args[2]);
  else
    std::fputs("usage: install-probe resources FILE | shortcut FILE\n", stderr);
  if (args) LocalFree(args);
  std::fflush(stdout);
  return status;
}
