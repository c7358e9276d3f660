// The agent's lines that tell a peer was reached and then lost.
#include "peer_watch.h"

#include <algorithm>

namespace orv::service {
namespace {

constexpr std::string_view kReceived = "msg=\"Handshake message received\"";
constexpr std::string_view kSent = "msg=\"Handshake message sent\"";
constexpr std::string_view kTimedOut = "msg=\"Handshake timed out\"";
constexpr std::string_view kTunnelStatus = "msg=\"Tunnel status\"";

// "Tunnel status" with tunnelCheck="map[method:active state:dead]".
bool SaysTunnelDead(std::string_view line) {
  if (line.find(kTunnelStatus) == std::string_view::npos) return false;
  const auto check = LogField(line, "tunnelCheck");
  return check && check->find("state:dead") != std::string::npos;
}

// An IPv4 address in dotted decimal, the only form the agent writes for overlay addresses.
bool IsDottedQuad(std::string_view text) {
  int parts = 0, digits = 0, value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++parts > 3) return false;
      digits = value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

std::optional<std::string> LogField(std::string_view line, std::string_view key) {
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    const std::size_t valueAt = at + key.size();
    // A whole key: at the line's start or after a blank, followed by "=".
    if ((at != 0 && line[at - 1] != ' ') || valueAt >= line.size() || line[valueAt] != '=') continue;
    std::string_view rest = line.substr(valueAt + 1);
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(rest.substr(1, end - 1));
    }
    return std::string(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

std::optional<std::string> PeerWatch::Read(std::string_view line) {
  // The responder's stage 2 completes a handshake; the initiator sends stage 1 on every try.
  const auto stage = LogField(line, "handshake");
  const bool secondStage = stage && stage->find("stage:2") != std::string::npos;
  const bool completed =
      (line.find(kReceived) != std::string_view::npos || line.find(kSent) != std::string_view::npos) && secondStage;
  const bool timedOut = !completed && (line.find(kTimedOut) != std::string_view::npos || SaysTunnelDead(line));
  if (!completed && !timedOut) return std::nullopt;
  auto peer = LogField(line, "vpnIp");
  if (!peer || !IsDottedQuad(*peer)) return std::nullopt;
  const auto known = std::ranges::find(up_, *peer);
  if (completed) {
    if (known != up_.end()) return std::nullopt;
    if (up_.size() == kMaxPeers) up_.erase(up_.begin());
    up_.push_back(std::move(*peer));
    return std::nullopt;
  }
  if (known == up_.end()) return std::nullopt;
  up_.erase(known);
  return peer;
}

}  // namespace orv::service
