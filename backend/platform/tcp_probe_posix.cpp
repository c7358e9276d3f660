// A TCP connection attempt with a time limit: a non-blocking connect, then poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tcp_probe.h"

namespace orv::platform {
namespace {
// In milliseconds: the longest single poll while a cancel flag is given, and so roughly how long a
// raised flag can go unnoticed.
constexpr std::chrono::milliseconds::rep kCancelCheck = 25;
}  // namespace

bool IsIpAddress(const std::string& text) {
  // The system reads the text only up to a NUL: "127.0.0.1\0anything" is not an address.
  if (text.find('\0') != std::string::npos) return false;
  // Sixteen bytes hold the larger result, an IPv6 address; only the return value of inet_pton
  // matters here.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::expected<std::chrono::microseconds, std::string> ProbeTcp(const std::string& address, std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               const std::atomic<bool>* cancel) {
  const std::string where = "connect " + address + ":" + std::to_string(port) + ": ";
  // Room for either family, with v4 and v6 as two views of the same bytes. Zeroing leaves the IPv6
  // flow and scope fields at 0.
  sockaddr_storage target{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return std::unexpected(where + "not an IP address");
  }

  // Non-blocking, so that connect returns at once and the wait happens in poll, where the time
  // limit and the flag can end it.
  const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(where + std::strerror(errno));
  // Closes the socket on every return below, success included. The error texts are built before it
  // runs, so close cannot disturb their errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const auto start = std::chrono::steady_clock::now();
  // EINPROGRESS is the usual answer here. A connection established at once takes the same path, as
  // poll then finds the socket writable.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 && errno != EINPROGRESS)
    return std::unexpected(where + std::strerror(errno));
  const auto deadline = start + timeout;
  for (;;) {
    // Computed afresh each round, so interrupted or short polls do not stretch the limit. With 60
    // ms and a flag the waits are about 25, 25 and 10 ms; a remainder below 1 ms is cut to 0 and
    // counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(where + "timed out after " + std::to_string(timeout.count()) + " ms");
    if (cancel && cancel->load()) return std::unexpected(where + "cancelled");
    pollfd waiting{fd, POLLOUT, 0};
    // Short waits while somebody may cancel, so that a closing program is not held for the whole time.
    const auto slice = cancel ? std::min<std::chrono::milliseconds::rep>(left.count(), kCancelCheck) : left.count();
    const int ready = ::poll(&waiting, 1, static_cast<int>(slice));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(where + std::strerror(errno));
    if (ready == 0) continue;  // the loop's own time check ends it
    break;
  }
  // Poll wakes for a failed attempt as well as for an established one; SO_ERROR tells them apart,
  // 0 meaning connected.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return std::unexpected(where + std::strerror(error));
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace orv::platform
