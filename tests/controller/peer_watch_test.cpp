// Telling from the agent's lines that it lost a peer whose tunnel had been up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer_watch.h"

namespace orv::service {
namespace {

// Lines as Debian's agent (1.6) writes them, shortened to the fields that matter.
const std::string kReceived =
    R"(time="2026-12-19T14:00:00Z" level=info msg="Handshake message received" certName=nas handshake="map[stage:2 style:ix_psk0]" udpAddr="172.31.4.2:4242" vpnIp=10.86.0.1)";
// Stage 2 is the responder's answer, so sending it counts as the tunnel being up, just as
// receiving it does for the initiator.
const std::string kSent =
    R"(time="2026-12-19T14:00:00Z" level=info msg="Handshake message sent" handshake="map[stage:2 style:ix_psk0]" udpAddr="172.31.4.2:4242" vpnIp=10.86.0.1)";
const std::string kTimedOut =
    R"(time="2026-12-19T14:01:00Z" level=info msg="Handshake timed out" durationNs=5420000000 udpAddrs="[172.31.4.2:4242]" vpnIp=10.86.0.1)";
// The state lies inside a quoted map that itself contains a space, so the value has to be read up
// to its closing quote.
const std::string kDead =
    R"(level=info msg="Tunnel status" certName=nas localIndex=1 remoteIndex=2 tunnelCheck="map[method:active state:dead]" vpnIp=10.86.0.1)";
// A tunnel under test is not yet lost: this line must neither tell a loss nor forget the peer.
const std::string kTesting =
    R"(level=info msg="Tunnel status" tunnelCheck="map[method:active state:testing]" vpnIp=10.86.0.1)";
// The initiator's tries: sent on every attempt, whether or not the peer answers.
const std::string kFirstStageSent =
    R"(level=info msg="Handshake message sent" handshake="map[stage:1 style:ix_psk0]" udpAddrs="[172.31.4.2:4242]" vpnIp=10.86.0.1)";
// Differs from the other time-out in its vpnIp, which is what tells peers apart.
const std::string kOtherTimedOut =
    R"(level=info msg="Handshake timed out" udpAddrs="[172.31.4.9:4242]" vpnIp=10.86.0.7)";

struct PeerCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> lost;  // what the watch told, in order
};

TEST(PeerWatchTest, TellsALossOnlyAfterTheTunnelHadBeenUp) {
  const PeerCase cases[] = {
      {"timed out, never up", {kTimedOut, kTimedOut}, {}},
      {"up as initiator, then timed out", {kReceived, kTimedOut}, {"10.86.0.1"}},
      {"up as responder, then timed out", {kSent, kTimedOut}, {"10.86.0.1"}},
      {"one loss told once", {kReceived, kTimedOut, kTimedOut, kTimedOut}, {"10.86.0.1"}},
      {"up again, lost again", {kReceived, kTimedOut, kReceived, kTimedOut}, {"10.86.0.1", "10.86.0.1"}},
      {"another peer's time-out", {kReceived, kOtherTimedOut}, {}},
      {"the agent found the tunnel dead", {kReceived, kTesting, kDead, kTimedOut}, {"10.86.0.1"}},
      {"a dead tunnel never up", {kDead}, {}},
      {"tries after the loss are no new tunnel",
       {kReceived, kDead, kFirstStageSent, kFirstStageSent, kTimedOut},
       {"10.86.0.1"}},
      {"a first try that timed out", {kFirstStageSent, kTimedOut}, {}},
      {"the text inside another field",
       {kReceived, R"(level=info msg="x" note="Handshake timed out" vpnIp=10.86.0.1)"},
       {}},
      {"no address", {kReceived, R"(level=info msg="Handshake timed out")"}, {}},
      {"not an address",
       {R"(msg="Handshake message received" handshake="map[stage:2]" vpnIp=10.86.0.1x)",
        R"(msg="Handshake timed out" vpnIp=10.86.0.1x)"},
       {}},
      {"quoted address", {kReceived, R"(msg="Handshake timed out" vpnIp="10.86.0.1")"}, {"10.86.0.1"}},
      {"a key that only ends like it", {kReceived, R"(msg="Handshake timed out" othervpnIp=10.86.0.1)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new watch, since peers remembered from one case would turn a "never up"
    // case into a loss.
    PeerWatch watch;
    std::vector<std::string> lost;
    for (const auto& line : c.lines)
      if (auto peer = watch.Read(line)) lost.push_back(*peer);
    // Compares order and count as well, so a loss told twice fails.
    EXPECT_EQ(lost, c.lost);
  }
}

TEST(PeerWatchTest, RemembersABoundedNumberOfPeersDroppingTheOldest) {
  PeerWatch watch;
  auto up = [&](int n) {
    watch.Read("msg=\"Handshake message received\" handshake=\"map[stage:2]\" vpnIp=10.0." + std::to_string(n / 256) +
               "." + std::to_string(n % 256));
  };
  // The inclusive bound brings up one peer more than the watch holds, so exactly one, the first,
  // has to make room.
  for (int n = 0; n <= static_cast<int>(PeerWatch::kMaxPeers); ++n) up(n);
  // A forgotten peer is treated like one that was never up, so its time-out tells nothing.
  EXPECT_FALSE(watch.Read("msg=\"Handshake timed out\" vpnIp=10.0.0.0"));  // the oldest, dropped
  // The second oldest must still be known, which shows that no more than one peer was dropped.
  EXPECT_EQ(watch.Read("msg=\"Handshake timed out\" vpnIp=10.0.0.1"), "10.0.0.1");
  // Relies on kMaxPeers being at least 64; with a smaller limit the loop would never bring this
  // peer up.
  EXPECT_EQ(watch.Read("msg=\"Handshake timed out\" vpnIp=10.0.0.64"), "10.0.0.64");
}

// An absent field and an empty one differ: the caller gets nullopt for the first and an empty
// string for the second.
TEST(PeerWatchTest, LogFieldReadsPlainAndQuotedValues) {
  const std::string line = R"(time="2026-12-19 14:00" level=info msg="Handshake timed out" vpnIp=10.86.0.1 x=)";
  EXPECT_EQ(LogField(line, "time"), "2026-12-19 14:00");
  EXPECT_EQ(LogField(line, "vpnIp"), "10.86.0.1");
  // The key stands at the very end of the line with nothing after its equals sign, and still
  // counts as present.
  EXPECT_EQ(LogField(line, "x"), "");
  // A key must match whole: "Ip" is the tail of "vpnIp" and must not pick up its value.
  EXPECT_EQ(LogField(line, "Ip"), std::nullopt);
  // A quoted value without its closing quote, as in a line cut short, is refused rather than
  // returned in part.
  EXPECT_EQ(LogField(R"(msg="unterminated)", "msg"), std::nullopt);
}

}  // namespace
}  // namespace orv::service
