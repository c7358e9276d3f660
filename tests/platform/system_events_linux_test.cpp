// The Linux sources of the host's events, with real parts: the kernel's routing notices in a network
// namespace the test makes (interfaces added, an address moved, the agent's kind of tunnel device), and
// logind's sleep signal from a stand-in logind on a private bus of its own, pointed at by
// DBUS_SYSTEM_BUS_ADDRESS.
#include <gio/gio.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "network_watch.h"
#include "power_watch.h"
#include "test_support.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A network namespace of the test's own, removed with it.
class Namespace {
 public:
  Namespace() : name_("orvwatch" + std::to_string(::getpid())) {
    Shell("ip netns del " + name_);
    ok_ = Shell("ip netns add " + name_) == 0;
  }
  ~Namespace() { Shell("ip netns del " + name_); }
  bool ok() const { return ok_; }
  int Ip(const std::string& args) const { return Shell("ip -n " + name_ + " " + args); }
  // Runs `body` on a thread that has entered the namespace (and what it starts there stays there).
  template <class Fn>
  auto Inside(Fn body) const {
    return std::async(std::launch::async,
                      [this, body] {
                        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
                        if (fd >= 0) ::close(fd);
                        return entered ? body() : decltype(body()){};
                      })
        .get();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(NetworkWatchLinuxTest, TellsOfInterfacesAndAddressesButNotOfATunnelDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns;
  ASSERT_TRUE(ns.ok());
  std::atomic<int> changes{0};
  auto watch = ns.Inside([&] { return WatchNetworks([&] { ++changes; }); });
  ASSERT_TRUE(watch) << watch.error();

  // An Ethernet-like link (a veth pair) comes up with an address: one change.
  ASSERT_EQ(ns.Ip("link add lan0 type veth peer name lan1"), 0);
  ASSERT_EQ(ns.Ip("addr add 192.0.2.10/24 dev lan0"), 0);
  ASSERT_EQ(ns.Ip("link set lan1 up"), 0);
  ASSERT_EQ(ns.Ip("link set lan0 up"), 0);
  ASSERT_TRUE(test::Eventually([&] { return changes >= 1; }));
  std::this_thread::sleep_for(1s);  // the burst's last notices have settled
  EXPECT_EQ(changes, 1);

  // A tunnel device such as the agent's comes and gets its overlay address: nothing. Then the
  // address moves: the next change, and only one, tells it (it would be the third with the tunnel).
  ASSERT_EQ(ns.Ip("tuntap add mode tun name orvnet0"), 0);
  ASSERT_EQ(ns.Ip("addr add 10.86.0.9/16 dev orvnet0"), 0);
  ASSERT_EQ(ns.Ip("link set orvnet0 up"), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(ns.Ip("addr del 192.0.2.10/24 dev lan0"), 0);
  ASSERT_EQ(ns.Ip("addr add 192.0.2.77/24 dev lan0"), 0);
  ASSERT_TRUE(test::Eventually([&] { return changes >= 2; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(changes, 2);

  // Gone: the watch has ended, and nothing more is told.
  watch->reset();
  ASSERT_EQ(ns.Ip("link del lan0"), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(changes, 2);
}

// A private message bus (dbus-daemon with the session bus's rules, which let anyone own a name).
class PrivateBus {
 public:
  PrivateBus() {
    pipe_ = ::popen(
        ("dbus-daemon --session --nofork --print-address=1 --print-pid=1 --address=unix:dir=" + dir_.path().string())
            .c_str(),
        "r");
    if (!pipe_) return;
    char line[512];
    if (std::fgets(line, sizeof line, pipe_)) address_ = std::string(line).substr(0, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  const std::string& address() const { return address_; }

  // A client connection of its own on the bus, optionally owning `name`.
  GDBusConnection* Connect(const char* name = nullptr) const {
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection && name) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    return connection;
  }

 private:
  test::TempDir dir_;
  FILE* pipe_ = nullptr;
  std::string address_;
  int pid_ = 0;
};

void PrepareForSleep(GDBusConnection* connection, bool goingToSleep) {
  g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", goingToSleep), nullptr);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

TEST(PowerWatchLinuxTest, TellsOfLogindsWakeUpOnlyFromLogindItself) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // logind runs before the program starts, as it does on a PC.
  GDBusConnection* logind = bus.Connect("org.freedesktop.login1");
  GDBusConnection* impostor = bus.Connect();
  test::SetEnv("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  std::atomic<int> resumes{0};
  auto watch = WatchPowerResume([&] { ++resumes; });
  test::UnsetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(watch) << watch.error();

  ASSERT_TRUE(logind && impostor);
  PrepareForSleep(impostor, false);  // not logind: ignored
  PrepareForSleep(logind, true);     // going to sleep: nothing yet
  PrepareForSleep(logind, false);    // woken
  ASSERT_TRUE(test::Eventually([&] { return resumes >= 1; }));
  // A second wake-up is told as well, and nothing else came before it.
  PrepareForSleep(logind, false);
  ASSERT_TRUE(test::Eventually([&] { return resumes >= 2; }));
  EXPECT_EQ(resumes, 2);

  watch->reset();
  PrepareForSleep(logind, false);
  g_object_unref(impostor);
  g_object_unref(logind);
  EXPECT_EQ(resumes, 2);
}

TEST(PowerWatchLinuxTest, NoBusIsAnError) {
  test::TempDir dir;
  test::SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  auto watch = WatchPowerResume([] {});
  test::UnsetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(watch);
  EXPECT_THAT(watch.error(), ::testing::StartsWith("system bus: "));
}

}  // namespace
}  // namespace orv::platform
