/*
 * Filters the system's adapter list and turns what remains into display text. SelectInterfaces
 * takes each adapter's first usable IPv4 address through AsIPv4 and formats it together with the
 * MAC; ToJson then shapes one result for the pages.
 */
#include "adapter_choice.h"

#include <array>
#include <cstdint>
#include <optional>

#include "encoding.h"

namespace orv::platform {

namespace {

bool IsDummy(const std::string& name) { return name.size() >= 5 && name.starts_with("dummy"); }

// The IPv4 form of an address: itself, or the IPv4 address inside an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
std::optional<std::array<std::uint8_t, 4>> AsIPv4(const AdapterAddress& address) {
  const auto& b = address.bytes;
  // The length is checked along with the family, so the indexing stays within `bytes`.
  if (address.family == AdapterAddress::Family::kIPv4 && b.size() == 4) return std::array{b[0], b[1], b[2], b[3]};
  if (address.family == AdapterAddress::Family::kIPv6 && b.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return std::nullopt;
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return std::array{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

std::string Dotted(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string HexJoined(const std::vector<std::uint8_t>& mac) {
  std::string text;
  for (const std::uint8_t byte : mac) {
    // No colon goes before the first byte: 02 1a becomes "02:1a", and an adapter without a MAC
    // gets an empty string.
    if (!text.empty()) text += ':';
    encoding::AppendHex(text, byte);
  }
  return text;
}

}  // namespace

nlohmann::ordered_json ToJson(const InterfaceInfo& info) {
  return {{"name", info.Name}, {"ip", info.Ip}, {"mac", info.Mac}};
}

std::vector<InterfaceInfo> SelectInterfaces(const std::vector<Adapter>& adapters) {
  std::vector<InterfaceInfo> selected;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback || IsDummy(adapter.name) || !adapter.addressesReadable) continue;
    std::optional<std::array<std::uint8_t, 4>> ip;
    for (const auto& address : adapter.addresses) {
      if (!address.unicast) continue;
      const auto v4 = AsIPv4(address);
      if (v4 && (*v4)[0] != 127) {
        ip = v4;
        break;
      }
    }
    if (!ip) continue;
    selected.push_back({adapter.name, Dotted(*ip), HexJoined(adapter.mac)});
  }
  return selected;
}

}  // namespace orv::platform
