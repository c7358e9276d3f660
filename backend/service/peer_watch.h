#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::service {

// Tells from the agent's log lines when it loses a peer whose tunnel had been up: a handshake with that
// overlay address completed (its stage 2: "Handshake message received" as the initiator, "Handshake
// message sent" as the responder), and later a handshake with it timed out ("Handshake timed out"), or, earlier, the
// agent found the tunnel dead and closed it ("Tunnel status" with the state dead: the peer answered
// none of its test packets). Each loss is told once; the peer counts again after its next completed
// handshake.
//
// Threads: one at a time (the output watch of one agent run).
class PeerWatch {
 public:
  // At most this many peers are remembered as up; an agent with more loses its oldest from the list.
  static constexpr std::size_t kMaxPeers = 64;

  // The overlay address of the peer this line says is lost, if it says so.
  std::optional<std::string> Read(std::string_view line);

 private:
  std::vector<std::string> up_;  // oldest first
};

// The value of the agent's log field `key` (key=value or key="value") in `line`, when present.
std::optional<std::string> LogField(std::string_view line, std::string_view key);

}  // namespace orv::service
