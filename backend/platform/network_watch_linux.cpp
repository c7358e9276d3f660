// The PC's networks on Linux: the kernel's routing socket (netlink) tells of every link and address
// that appears, changes or goes; a pipe ends the reading thread.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "network_change.h"
#include "network_watch.h"

namespace orv::platform {
namespace {

class NetlinkWatch final : public NetworkWatch {
 public:
  // Takes over the socket and both pipe ends; the destructor closes them.
  NetlinkWatch(int socket, int wake[2], std::function<void()> changed)
      : socket_(socket), wakeRead_(wake[0]), wakeWrite_(wake[1]), settler_(std::move(changed)) {
    thread_ = std::thread([this] { Read(); });
  }
  ~NetlinkWatch() override {
    // The byte makes the pipe readable, which gets Read out of its endless poll so that join can
    // return. The descriptors are closed only afterwards, because Read uses them until it ends.
    const char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
    thread_.join();
    close(socket_);
    close(wakeRead_);
    close(wakeWrite_);
  }

 private:
  void Read() {
    char buffer[16384];
    for (;;) {
      pollfd waits[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the socket, so a steady stream of notices cannot hold up the destructor.
      if (waits[1].revents) return;
      // The messages are not parsed: that something arrived is enough, as the settler lists the
      // adapters itself. If nothing is there after all, the call returns EAGAIN and the loop polls
      // again.
      const ssize_t got = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      // ENOBUFS: the kernel dropped notices for us; something changed all the same.
      if (got > 0 || (got < 0 && errno == ENOBUFS))
        settler_.Notice();
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        return;
    }
  }

  const int socket_, wakeRead_, wakeWrite_;
  // Destroyed after the destructor body has joined the reading thread, so Notice never reaches a
  // settler that is gone.
  NetworkChangeSettler settler_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<NetworkWatch>, std::string> WatchNetworks(std::function<void()> changed) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    return std::unexpected(std::string("netlink bind: ") + std::strerror(error));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected(std::string("pipe: ") + std::strerror(error));
  }
  return std::make_unique<NetlinkWatch>(fd, wake, std::move(changed));
}

}  // namespace orv::platform
