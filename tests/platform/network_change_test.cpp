// What counts as a change of the PC's networks, and the settling of the system's notices into one call
// per change, on a list of adapters the test holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "network_change.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

Adapter Ethernet(std::string name, std::vector<std::uint8_t> ipv4, bool up = true) {
  return {name, up, false, {0x0a, 0x1b, 0xc2, 0, 0xff, 0x7e}, true, {{AdapterAddress::Family::kIPv4, ipv4, true}}};
}
// An overlay agent's device: no hardware address.
Adapter Tunnel(std::vector<std::uint8_t> ipv4) {
  return {"orvnet0", true, false, {}, true, {{AdapterAddress::Family::kIPv4, ipv4, true}}};
}
Adapter Loopback() { return {"lo", true, true, {}, true, {{AdapterAddress::Family::kIPv4, {127, 0, 0, 1}, true}}}; }

TEST(NetworkFingerprintTest, ChangesWithTheAdaptersThatCarryTheUnderlayOnly) {
  const std::vector<Adapter> base = {Loopback(), Ethernet("eth0", {192, 168, 1, 5})};
  struct Case {
    const char* name;
    std::vector<Adapter> now;
    bool changed;
  } cases[] = {
      {"the same", {Loopback(), Ethernet("eth0", {192, 168, 1, 5})}, false},
      {"listed in another order", {Ethernet("eth0", {192, 168, 1, 5}), Loopback()}, false},
      {"the agent's tunnel device came",
       {Loopback(), Ethernet("eth0", {192, 168, 1, 5}), Tunnel({10, 86, 0, 9})},
       false},
      {"the address moved", {Loopback(), Ethernet("eth0", {192, 168, 7, 5})}, true},
      {"the link went down", {Loopback(), Ethernet("eth0", {192, 168, 1, 5}, false)}, true},
      {"an adapter came", {Loopback(), Ethernet("eth0", {192, 168, 1, 5}), Ethernet("wlan0", {10, 0, 0, 3})}, true},
      {"the adapter went", {Loopback()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkFingerprint(base) != NetworkFingerprint(c.now), c.changed);
  }
}

// Adapters the settler lists, set by the test.
class HeldAdapters {
 public:
  void Set(std::vector<Adapter> adapters) {
    std::lock_guard lock(mutex_);
    adapters_ = std::move(adapters);
  }
  NetworkChangeSettler::Lister Lister() {
    return [this]() -> std::expected<std::vector<Adapter>, std::string> {
      std::lock_guard lock(mutex_);
      return adapters_;
    };
  }

 private:
  std::mutex mutex_;
  std::vector<Adapter> adapters_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(NetworkChangeSettlerTest, ABurstOfNoticesIsOneCallAndNoticesWithoutAChangeAreNone) {
  HeldAdapters held;
  held.Set({Ethernet("eth0", {192, 168, 1, 5})});
  std::atomic<int> calls{0};
  std::atomic<int> looks{0};
  auto lister = held.Lister();
  NetworkChangeSettler settler([&] { ++calls; }, 50ms,
                               [&] {
                                 ++looks;
                                 return lister();
                               });

  // Nothing changed: a notice is looked at, and not told.
  settler.Notice();
  ASSERT_TRUE(WaitUntil([&] { return looks == 2; }));
  EXPECT_EQ(calls, 0);

  // The address moves with a burst of notices (address gone, routes, address added): one call, after
  // the burst.
  held.Set({Ethernet("eth0", {192, 168, 7, 5})});
  for (int i = 0; i < 20; ++i) settler.Notice();
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  EXPECT_EQ(looks, 3);

  // The agent's device comes: no call.
  held.Set({Ethernet("eth0", {192, 168, 7, 5}), Tunnel({10, 86, 0, 9})});
  settler.Notice();
  ASSERT_TRUE(WaitUntil([&] { return looks == 4; }));
  EXPECT_EQ(calls, 1);
}

TEST(NetworkChangeSettlerTest, EndsAtOnceWithNoticesPending) {
  HeldAdapters held;
  std::atomic<int> calls{0};
  const auto began = std::chrono::steady_clock::now();
  {
    NetworkChangeSettler settler([&] { ++calls; }, 10s, held.Lister());
    settler.Notice();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orv::platform
