#pragma once

// The events the host posts to the page (HostContext::postEvent; window.go.events.on(name, handler)
// there), for what the page cannot see itself. Their data:
//   "power.resumed"   {}                  the PC has woken from sleep
//   "network.changed" {}                  an interface or address of the PC appeared or went (the
//                                         overlay agent's own device aside)
//   "agent.peerLost"  {"vpnIp": "<ip>"}   the agent lost this overlay address after its tunnel had
//                                         been up: its handshakes time out, or it found the tunnel
//                                         dead (service/peer_watch.h)

#include <string_view>

namespace orv::bridge {

inline constexpr std::string_view kPowerResumedEvent = "power.resumed";
inline constexpr std::string_view kNetworkChangedEvent = "network.changed";
inline constexpr std::string_view kPeerLostEvent = "agent.peerLost";

}  // namespace orv::bridge
