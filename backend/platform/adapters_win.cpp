// Network adapters from GetAdaptersAddresses, in the system's order, with their unicast addresses
// (the only ones listed with a network prefix). The friendly name is the one Windows shows.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <optional>
#include <vector>

#include "adapters.h"
#include "win_util.h"

namespace orv::platform {

namespace {

// Copies the raw address bytes out of the system's buffer, so the result outlives it. A null
// pointer or a family other than IPv4 and IPv6 gives nullopt, and ListAdapters leaves that address
// out.
std::optional<AdapterAddress> FromSockaddr(const SOCKET_ADDRESS& address) {
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  AdapterAddress result;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    result.family = AdapterAddress::Family::kIPv4;
    result.bytes.assign(bytes, bytes + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    result.family = AdapterAddress::Family::kIPv6;
    result.bytes.assign(bytes, bytes + 16);
  } else {
    return std::nullopt;
  }
  // Not tested here: it holds because the caller walks only the unicast list.
  result.unicast = true;
  return result;
}

}  // namespace

std::expected<std::vector<Adapter>, std::string> ListAdapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the first round runs. On overflow the call writes the needed
  // length into size, which the next resize uses; a fourth overflow ends in the error return
  // below.
  ULONG error = ERROR_BUFFER_OVERFLOW;
  // The list can grow between calls; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && error == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    error =
        GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No adapters is an empty list, not a failure.
  if (error == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (error != ERROR_SUCCESS) return std::unexpected(win::ErrorText(error));

  std::vector<Adapter> adapters;
  // The entries and their strings lie inside buffer, so it must stay alive and unresized during
  // this walk.
  for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry; entry = entry->Next) {
    Adapter adapter;
    adapter.name = entry->FriendlyName ? win::Narrow(entry->FriendlyName) : std::string(entry->AdapterName);
    adapter.up = entry->OperStatus == IfOperStatusUp;
    adapter.loopback = entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // A length of 0 leaves mac empty.
    adapter.mac.assign(entry->PhysicalAddress, entry->PhysicalAddress + entry->PhysicalAddressLength);
    for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next)
      if (auto address = FromSockaddr(unicast->Address)) adapter.addresses.push_back(std::move(*address));
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace orv::platform
