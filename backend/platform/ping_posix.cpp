/*
 * Sends ICMP echo requests over one socket and collects the sequence numbers that were answered.
 * After resolving the name and opening the socket, a single loop either sends the request that is
 * due or polls for a reply. A reply counts when its sender, type and sequence number fit, and on
 * raw sockets its identifier too. The loop ends when all requests are answered, the deadline
 * passes or the caller cancels; a failed send ends the test at once.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ping.h"

namespace orv::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
// result is inverted. The words 0800, 0000, 1234 and 0001 add up to 1A35, which gives E5CA. An odd
// last byte counts as the high half of a word.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The first address of `target`, IPv4 preferred.
bool Resolve(const std::string& target, sockaddr_storage& address, socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  // A NUL would end the text early for the resolver: another host than the one asked for.
  if (target.empty() || target.find('\0') != std::string::npos ||
      ::getaddrinfo(target.c_str(), nullptr, &hints, &found) != 0)
    return false;
  const addrinfo* chosen = nullptr;
  for (auto* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (entry->ai_family == AF_INET6 && !chosen) chosen = entry;
  }
  if (chosen) {
    std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    length = chosen->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return chosen != nullptr;
}

// Compares addresses only, not ports. Anything other than AF_INET is read as IPv6, which holds
// because Resolve picks only these two families.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

// Blocks the caller. The name is resolved before the clock starts, so neither the deadline nor the
// cancel flag limits that part.
bool Ping(const std::string& target, const PingOptions& options) {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  if (!Resolve(target, address, addressLength)) return false;
  const bool v6 = address.ss_family == AF_INET6;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);

  // Unprivileged echo sockets first; raw ones where the system does not allow those.
  Socket socket;
  bool raw = false;
  socket.fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (socket.fd < 0) {
    socket.fd = ::socket(address.ss_family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (socket.fd < 0) return false;
  int ttl = options.ttl;
  if (v6)
    ::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  else
    ::setsockopt(socket.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

  // Datagram sockets get their identifier from the kernel, which also filters the replies.
  const auto id = static_cast<std::uint16_t>(std::random_device{}());
  const std::uint8_t requestType = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
  const std::uint8_t replyType = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;

  const auto start = Clock::now();
  const auto deadline = start + options.deadline;
  auto nextSend = start;
  int sent = 0;
  // A set, so a duplicated reply counts once.
  std::set<int> answered;
  while (static_cast<int>(answered.size()) < options.count) {
    auto now = Clock::now();
    if (now >= deadline || (options.cancel != nullptr && options.cancel->load())) break;
    if (sent < options.count && now >= nextSend) {
      // Eight header bytes, then the payload. The vector starts zeroed, which leaves the code at 0
      // and the checksum field at 0, as the checksum calculation requires.
      std::vector<std::uint8_t> packet(8 + static_cast<std::size_t>(options.payloadBytes));
      packet[0] = requestType;
      packet[4] = static_cast<std::uint8_t>(id >> 8);
      packet[5] = static_cast<std::uint8_t>(id);
      packet[6] = static_cast<std::uint8_t>(sent >> 8);
      packet[7] = static_cast<std::uint8_t>(sent);
      for (std::size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
      if (!v6) {  // the kernel fills in ICMPv6 checksums
        std::uint16_t sum = Checksum(packet.data(), packet.size());
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
      }
      if (::sendto(socket.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), addressLength) <
          0)
        return false;
      ++sent;
      // Counted from the planned time, not from now, so delays do not add up: by default the
      // requests are due at 0, 1000 and 2000 ms.
      nextSend += options.interval;
      continue;
    }
    // Once everything is sent, only the deadline limits the wait. The cast below drops fractions
    // of a millisecond; without the added 1, a remaining 0.4 ms would become a zero timeout and
    // the loop would spin.
    auto until = sent < options.count ? std::min(nextSend, deadline) : deadline;
    // A cancellable test looks at its flag at least every 100 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (options.cancel != nullptr) wait = std::min<long long>(wait, 100);
    pollfd poller{socket.fd, POLLIN, 0};
    int ready = ::poll(&poller, 1, static_cast<int>(std::max<long long>(wait, 0)));
    // Timeout and interruption both go back to the top, where deadline and cancel flag are checked
    // again.
    if (ready <= 0) continue;

    std::uint8_t reply[1500];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(socket.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0 || !SameHost(from, address)) continue;
    std::size_t offset = 0;
    // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
    if (raw && !v6) offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;  // raw IPv4 includes the IP header
    if (static_cast<std::size_t>(n) < offset + 8) continue;
    const std::uint8_t* icmp = reply + offset;
    if (icmp[0] != replyType) continue;
    // A raw socket also receives replies meant for other programs, so the identifier must match.
    if (raw && ((icmp[4] << 8) | icmp[5]) != id) continue;
    int sequence = (icmp[6] << 8) | icmp[7];
    // Ignores sequence numbers that have not been sent yet.
    if (sequence < sent) answered.insert(sequence);
  }
  return static_cast<int>(answered.size()) == options.count;
}

}  // namespace orv::platform
