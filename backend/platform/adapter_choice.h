#pragma once
// Which of this PC's network adapters the pages list, and in what form. Portable: the platform files
// only list the adapters (adapters.h); the rules are the same everywhere.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters.h"

namespace orv::platform {

// One network adapter of this PC as the pages see it.
struct InterfaceInfo {
  std::string Name;
  std::string Ip;
  std::string Mac;
};

// {"name": ..., "ip": ..., "mac": ...}
nlohmann::ordered_json ToJson(const InterfaceInfo& info);

// The adapters the pages list: up, not loopback, not named "dummy…", with a non-loopback IPv4
// unicast address (IPv4-mapped IPv6 counts as IPv4), in the system's order. Any thread.
std::vector<InterfaceInfo> SelectInterfaces(const std::vector<Adapter>& adapters);

}  // namespace orv::platform
