// ICMP echo through the ICMP helper API (IcmpSendEcho2 / Icmp6SendEcho2), which needs no raw socket.
// The requests go out one per interval; the result is true only when each one got its reply before
// the deadline, so the first lost reply already decides it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "ping.h"
#include "win_util.h"
#include "winsock_session.h"

namespace orv::platform {

namespace {

struct IcmpHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~IcmpHandle() {
    if (handle != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle);
  }
};

// The first address the name resolves to.
std::optional<sockaddr_storage> Resolve(const std::string& target) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  // A NUL would end the text early for the resolver: another host than the one asked for.
  if (target.find('\0') != std::string::npos) return std::nullopt;
  if (getaddrinfo(target.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<sockaddr_storage> result;
  for (addrinfo* entry = found; entry && !result; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min(sizeof address, static_cast<std::size_t>(entry->ai_addrlen)));
    result = address;
  }
  freeaddrinfo(found);
  return result;
}

// One echo with its reply, within `timeout`.
bool EchoOnce(HANDLE icmp, const sockaddr_storage& target, const PingOptions& options,
              std::chrono::milliseconds timeout) {
  std::vector<char> payload(static_cast<std::size_t>(std::max(options.payloadBytes, 0)), 'x');
  IP_OPTION_INFORMATION ip{};
  ip.Ttl = static_cast<UCHAR>(std::clamp(options.ttl, 1, 255));
  const DWORD waitMs = static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 1));
  // Room for the reply header, the echoed payload and an ICMP error message.
  std::vector<unsigned char> reply(2 * sizeof(ICMP_ECHO_REPLY) + payload.size() + 64);
  if (target.ss_family == AF_INET) {
    const auto& to = reinterpret_cast<const sockaddr_in&>(target);
    const DWORD count =
        IcmpSendEcho2(icmp, nullptr, nullptr, nullptr, to.sin_addr.s_addr, payload.data(),
                      static_cast<WORD>(payload.size()), &ip, reply.data(), static_cast<DWORD>(reply.size()), waitMs);
    return count > 0 && reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data())->Status == IP_SUCCESS;
  }
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  auto to = reinterpret_cast<const sockaddr_in6&>(target);
  const DWORD count =
      Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &from, &to, payload.data(), static_cast<WORD>(payload.size()),
                     &ip, reply.data(), static_cast<DWORD>(reply.size()), waitMs);
  // mingw lacks the packed ICMPv6 reply layout; the system's own parser checks the reply instead.
  return count > 0 && Icmp6ParseReplies(reply.data(), static_cast<DWORD>(reply.size())) > 0;
}

}  // namespace

bool Ping(const std::string& target, const PingOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + options.deadline;

  // An empty name would resolve to this computer's own addresses.
  if (target.empty()) return false;
  win::WinsockSession winsock;
  if (!winsock.ok) return false;
  const auto address = Resolve(target);
  if (!address) return false;

  IcmpHandle icmp;
  icmp.handle = address->ss_family == AF_INET ? IcmpCreateFile() : Icmp6CreateFile();
  if (icmp.handle == INVALID_HANDLE_VALUE) return false;

  for (int i = 0; i < options.count; ++i) {
    const auto sendAt = start + i * options.interval;
    if (sendAt >= deadline) return false;
    std::this_thread::sleep_until(sendAt);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !EchoOnce(icmp.handle, *address, options, left)) return false;
  }
  return true;
}

}  // namespace orv::platform
