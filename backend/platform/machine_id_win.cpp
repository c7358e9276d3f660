// The machine identity from the registry: HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid, through
// the 64-bit view (a 32-bit view would see a different, redirected key) with query access only.
#include "machine_id.h"
#include "win_registry.h"
#include "win_util.h"

namespace orv::platform {

std::expected<std::string, std::string> ReadMachineId() {
  // Taken verbatim up to the first NUL; an expandable string is not expanded.
  auto id = win::ReadRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                                    win::RegistryView::k64Bit, win::ExpandableString::kAsStored);
  if (!id) return std::unexpected(id.error());
  return win::Narrow(*id);
}

}  // namespace orv::platform
