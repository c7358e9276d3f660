#pragma once
// What may be handed to the desktop shell as a network place: the check that keeps a page's path from
// naming a program, a script, a local file or an option. Portable: the same rules on every platform.

#include <expected>
#include <string>
#include <string_view>

namespace orv::platform {

// The only paths ShellOpen is given: \\host or \\host\share, the host an IPv4 address or a DNS name,
// the share a valid share name. Anything else is refused with a text that says so. Any thread.
std::expected<std::string, std::string> ParseUncTarget(std::string_view path);

}  // namespace orv::platform
