// A TCP connection attempt with a time limit on Winsock: a non-blocking connect, then select.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "tcp_probe.h"

#include <algorithm>

#include "win_util.h"
#include "winsock_session.h"

namespace orv::platform {

bool IsIpAddress(const std::string& text) {
  // The system reads the text only up to a NUL: "127.0.0.1\0anything" is not an address.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::expected<std::chrono::microseconds, std::string> ProbeTcp(const std::string& address, std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               const std::atomic<bool>* cancel) {
  const std::string where = "connect " + address + ":" + std::to_string(port) + ": ";
  win::WinsockSession winsock;
  if (!winsock.ok) return std::unexpected(where + "Winsock is not available");
  sockaddr_storage target{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return std::unexpected(where + "not an IP address");
  }

  const SOCKET sock = socket(target.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return std::unexpected(where + win::ErrorText(WSAGetLastError()));
  struct Closer {
    SOCKET sock;
    ~Closer() { closesocket(sock); }
  } closer{sock};
  u_long nonBlocking = 1;
  if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return std::unexpected(where + win::ErrorText(WSAGetLastError()));

  const auto start = std::chrono::steady_clock::now();
  if (connect(sock, reinterpret_cast<sockaddr*>(&target), length) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
    return std::unexpected(where + win::ErrorText(WSAGetLastError()));
  // A refused connection shows in the exception set on Windows, an established one in the write set.
  fd_set writable, failed;
  const auto deadline = start + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(where + "timed out after " + std::to_string(timeout.count()) + " ms");
    if (cancel && cancel->load()) return std::unexpected(where + "cancelled");
    // Short waits while somebody may cancel, so that a closing program is not held for the whole time.
    const auto slice = cancel ? std::min<long long>(left, 25) : left;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    timeval limit{static_cast<long>(slice / 1000), static_cast<long>(slice % 1000 * 1000)};
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) return std::unexpected(where + win::ErrorText(WSAGetLastError()));
    if (ready > 0) break;
  }
  int error = 0;
  int size = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) error = WSAGetLastError();
  if (error != 0 || FD_ISSET(sock, &failed))
    return std::unexpected(where + win::ErrorText(error != 0 ? error : WSAECONNREFUSED));
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace orv::platform
