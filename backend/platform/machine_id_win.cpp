// The machine identity from the registry: HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid, through
// the 64-bit view (a 32-bit view would see a different, redirected key) with query access only.
#include "machine_id.h"
#include "win_util.h"

namespace orv::platform {

namespace {

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kValue = L"MachineGuid";

}  // namespace

std::expected<std::string, std::string> ReadMachineId() {
  RegistryKey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.out());
  if (status != ERROR_SUCCESS) return std::unexpected("open registry key: " + win::ErrorText(status));

  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key.get(), kValue, nullptr, &type, nullptr, &size);
  std::wstring data;
  // The value may change between the two calls; retry with the new size.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    data.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD capacity = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key.get(), kValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &capacity);
    if (status == ERROR_SUCCESS) {
      data.resize(capacity / sizeof(wchar_t));
      break;
    }
    if (status != ERROR_MORE_DATA) break;
    size = capacity;
  }
  if (status != ERROR_SUCCESS) return std::unexpected("read registry value MachineGuid: " + win::ErrorText(status));
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return std::unexpected("registry value MachineGuid has type " + std::to_string(type) + ", not a string");

  // Taken verbatim up to the first NUL; an expandable string is not expanded.
  if (const auto nul = data.find(L'\0'); nul != std::wstring::npos) data.resize(nul);
  return win::Narrow(data);
}

}  // namespace orv::platform
