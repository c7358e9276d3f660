// ICMP echo on Linux: loopback answers, names nobody can resolve do not, and both socket kinds work.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

#include "ping.h"
#include "test_support.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

PingOptions Quick() {
  PingOptions options;
  options.interval = 50ms;
  options.deadline = 5s;
  return options;
}

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

TEST(PingTest, LoopbackAnswersEveryRequest) {
  EXPECT_TRUE(Ping("127.0.0.1", Quick()));
  EXPECT_TRUE(Ping("localhost", Quick()));
}

TEST(PingTest, TheDefaultsTakeAboutTwoIntervals) {
  // Three requests one second apart: the third goes out two seconds after the first.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ping("127.0.0.1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PingTest, FailsWithoutAnAddressOrAWay) {
  // In a network namespace of its own: no resolver is reachable and loopback is down.
  int outcome = test::InFreshNetworkNamespace([] {
    if (Ping("nas.orvantis.invalid", Quick())) return 1;
    if (Ping("", Quick())) return 2;
    if (Ping("not an address", Quick())) return 3;
    if (Ping("127.0.0.1", Quick())) return 4;  // loopback down: nothing can be sent
    return 0;
  });
  ASSERT_NE(outcome, -1) << "no network namespace";
  EXPECT_EQ(outcome, 0);
}

TEST(PingTest, DatagramAndRawSocketsBothWork) {
  // ping_group_range decides whether unprivileged echo sockets are allowed; it is per namespace.
  for (const char* range : {"0 0", "1 0"}) {
    SCOPED_TRACE(range);
    int outcome = test::InFreshNetworkNamespace([&] {
      if (!BringLoopbackUp()) return 10;
      std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range;
      return Ping("127.0.0.1", Quick()) ? 0 : 1;
    });
    ASSERT_NE(outcome, -1) << "no network namespace";
    EXPECT_EQ(outcome, 0);
  }
}

TEST(PingTest, AnsweredOnlyWhenAllRepliesArriveBeforeTheDeadline) {
  PingOptions tight = Quick();
  tight.interval = 400ms;
  tight.deadline = 500ms;  // the third request would go out at 800 ms
  EXPECT_FALSE(Ping("127.0.0.1", tight));
}

}  // namespace
}  // namespace orv::platform
