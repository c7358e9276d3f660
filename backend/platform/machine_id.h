#pragma once

#include <expected>
#include <string>

namespace orv::platform {

// This PC's stable identity, used unchanged as the overlay client id. Windows: the registry's
// MachineGuid; Linux: /etc/machine-id, falling back to /var/lib/dbus/machine-id. The error names the
// system's reason.
std::expected<std::string, std::string> ReadMachineId();

}  // namespace orv::platform
