// Registry reads: the key is opened for querying only, through the view the caller names, and each
// value is read once into a buffer of bounded size.
#include "win_registry.h"

#include "win_util.h"

namespace orv::platform::win {

namespace {

// Owns one opened key and closes it when the reading function returns, by whichever path. Copying
// is barred because two owners would close the same key twice.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  // For RegOpenKeyExW to write into. Use it on an empty object only: a key already held would be
  // overwritten without being closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::expected<void, std::string> Open(RegistryKey& key, HKEY root, const wchar_t* subkey, RegistryView view) {
  // The view travels as an access flag; without one, Windows would choose by the bitness of the
  // running program.
  const REGSAM access = KEY_QUERY_VALUE | (view == RegistryView::k32Bit ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
  const LSTATUS status = RegOpenKeyExW(root, subkey, 0, access, key.out());
  if (status != ERROR_SUCCESS) return std::unexpected("open registry key: " + ErrorText(status));
  return {};
}

// Holds the expanded text to the same limit as a stored one; `name` serves the error texts only.
std::expected<std::wstring, std::string> Expand(const std::wstring& stored, const std::string& name) {
  std::wstring expanded(kMaxRegistryStringUnits, L'\0');
  // When the buffer is too small the call returns the size it would need, so a result above 1023
  // means nothing usable was written. An empty value gives 1, and so an empty string.
  const DWORD needed = ExpandEnvironmentStringsW(stored.c_str(), expanded.data(), kMaxRegistryStringUnits);
  if (needed == 0) return std::unexpected("expand registry value " + name + ": " + LastErrorText());
  if (needed > kMaxRegistryStringUnits) return std::unexpected("registry value " + name + " is too long when expanded");
  expanded.resize(needed - 1);  // `needed` counts the terminating NUL
  return expanded;
}

}  // namespace

std::expected<std::wstring, std::string> ReadRegistryString(HKEY root, const wchar_t* subkey, const wchar_t* name,
                                                            RegistryView view, ExpandableString expandable) {
  RegistryKey key;
  if (auto opened = Open(key, root, subkey, view); !opened) return std::unexpected(opened.error());
  const std::string shownName = Narrow(name);
  // One unit more than taken, always NUL: a value stored without its NUL still ends.
  std::wstring data(kMaxRegistryStringUnits + 1, L'\0');
  DWORD type = 0;
  // In bytes, 1023 * 2 = 2046, which leaves the buffer's last unit out of the call's reach. A
  // longer value fails with ERROR_MORE_DATA and leaves through the status check, before its type
  // is looked at.
  DWORD size = kMaxRegistryStringUnits * sizeof(wchar_t);
  const LSTATUS status = RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != ERROR_SUCCESS) return std::unexpected("read registry value " + shownName + ": " + ErrorText(status));
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return std::unexpected("registry value " + shownName + " has type " + std::to_string(type) + ", not a string");
  data.resize(data.find(L'\0'));  // taken verbatim up to the first NUL
  if (type == REG_EXPAND_SZ && expandable == ExpandableString::kExpanded) return Expand(data, shownName);
  return data;
}

std::expected<DWORD, std::string> ReadRegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* name,
                                                    RegistryView view) {
  RegistryKey key;
  if (auto opened = Open(key, root, subkey, view); !opened) return std::unexpected(opened.error());
  const std::string shownName = Narrow(name);
  DWORD value = 0;
  DWORD type = 0;
  // Goes in as the room available and comes back as the bytes stored; a value wider than 4 bytes
  // already fails in the call.
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS) return std::unexpected("read registry value " + shownName + ": " + ErrorText(status));
  // Both tests are needed: four bytes of REG_BINARY would fit but are no number, and a REG_DWORD
  // stored with fewer bytes would fill only part of `value`.
  if (type != REG_DWORD || size != sizeof value)
    return std::unexpected("registry value " + shownName + " has type " + std::to_string(type) + ", not a number");
  return value;
}

}  // namespace orv::platform::win
