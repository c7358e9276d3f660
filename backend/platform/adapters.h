#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orv::platform {

// One address of an adapter as the system lists it.
struct AdapterAddress {
  enum class Family { kIPv4, kIPv6 } family = Family::kIPv4;
  std::vector<std::uint8_t> bytes;  // 4 or 16 bytes, network order
  bool unicast = true;              // listed with a network prefix
};

// One network adapter, in the order the system lists them. The selection rules (up, not loopback,
// not "dummy…", first IPv4 unicast address) are the portable adapter_choice.h's.
struct Adapter {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> mac;  // empty when the adapter has none
  bool addressesReadable = true;  // false when reading its addresses failed
  std::vector<AdapterAddress> addresses;
};

std::expected<std::vector<Adapter>, std::string> ListAdapters();

}  // namespace orv::platform
