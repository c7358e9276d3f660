// Network adapters from getifaddrs(3): one entry per interface name, in the order the kernel lists
// them, with its link-layer address and its IPv4/IPv6 addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "adapters.h"

namespace orv::platform {

namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

Adapter& AdapterNamed(std::vector<Adapter>& adapters, const char* name) {
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == name; });
  if (it != adapters.end()) return *it;
  Adapter& added = adapters.emplace_back();
  added.name = name;
  return added;
}

// An IP tunnel reports its local IPv4 address as hardware address, and virtual links report zeros;
// neither is a hardware address.
std::vector<std::uint8_t> HardwareAddress(const sockaddr_ll& link) {
  if (link.sll_hatype == ARPHRD_TUNNEL || link.sll_hatype == ARPHRD_IPGRE || link.sll_hatype == ARPHRD_SIT) return {};
  const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
  std::vector<std::uint8_t> mac(link.sll_addr, link.sll_addr + length);
  if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) return {};
  return mac;
}

}  // namespace

std::expected<std::vector<Adapter>, std::string> ListAdapters() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(std::string("getifaddrs: ") + std::strerror(errno));
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  std::vector<Adapter> adapters;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    Adapter& adapter = AdapterNamed(adapters, entry->ifa_name);
    // "Up" as the pages mean it: switched on and with a working link (a disconnected port is not).
    adapter.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr == nullptr) continue;

    switch (entry->ifa_addr->sa_family) {
      case AF_PACKET: {
        sockaddr_ll link;
        std::memcpy(&link, entry->ifa_addr, sizeof link);
        adapter.mac = HardwareAddress(link);
        break;
      }
      case AF_INET: {
        sockaddr_in in;
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        adapter.addresses.push_back({AdapterAddress::Family::kIPv4, {bytes, bytes + 4}, entry->ifa_netmask != nullptr});
        break;
      }
      case AF_INET6: {
        sockaddr_in6 in6;
        std::memcpy(&in6, entry->ifa_addr, sizeof in6);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        adapter.addresses.push_back(
            {AdapterAddress::Family::kIPv6, {bytes, bytes + 16}, entry->ifa_netmask != nullptr});
        break;
      }
      default:
        break;
    }
  }
  return adapters;
}

}  // namespace orv::platform
