// Which adapters the pages list, from adapter records as the platform files make them: the same
// rules on every platform (this test also runs under wine).
#include "adapter_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::platform {
namespace {

using Family = AdapterAddress::Family;

AdapterAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool unicast = true) {
  return {Family::kIPv4, {a, b, c, d}, unicast};
}
AdapterAddress V6(std::vector<std::uint8_t> bytes) { return {Family::kIPv6, std::move(bytes), true}; }
AdapterAddress Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}
const AdapterAddress kLinkLocal6 = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// Gives an adapter that passes the rules if its name and addresses do. Cases that need a loopback,
// disconnected or unreadable adapter change that one field afterwards.
Adapter Up(std::string name, std::vector<AdapterAddress> addresses, std::vector<std::uint8_t> mac = {}) {
  Adapter a;
  a.name = std::move(name);
  a.up = true;
  a.mac = std::move(mac);
  a.addresses = std::move(addresses);
  return a;
}

// The expected entries hold at most one address per adapter, in the order of the adapters given.
struct SelectCase {
  std::string what;
  std::vector<Adapter> adapters;
  std::vector<InterfaceInfo> expected;
};

std::vector<SelectCase> SelectCases() {
  Adapter loopback = Up("lo", {V4(127, 0, 0, 1)});
  loopback.loopback = true;
  // Has an address that would be listed if the adapter were up, so only the flag can keep it out.
  Adapter disconnected = Up("eth1", {V4(10, 0, 0, 9)});
  disconnected.up = false;
  Adapter unreadable = Up("eth2", {V4(10, 0, 0, 8)});
  // The address is still filled in, to show that the flag decides and not an empty list.
  unreadable.addressesReadable = false;
  // Mixes high and low values to pin the text form: two lower-case digits per byte, so 0x0A
  // becomes "0a" and 0x00 becomes "00".
  const std::vector<std::uint8_t> mac{0x0A, 0x1b, 0xC2, 0x00, 0xff, 0x7e};
  return {
      {"nothing listed", {}, {}},
      {"only loopback and a disconnected adapter", {loopback, disconnected}, {}},
      {"IPv6 before IPv4",
       {Up("eth0", {kLinkLocal6, V4(192, 168, 1, 20)}, mac)},
       {{"eth0", "192.168.1.20", "0a:1b:c2:00:ff:7e"}}},
      {"IPv4-mapped IPv6 taken in its IPv4 form",
       {Up("wlan0", {Mapped(172, 16, 0, 5), V4(10, 1, 1, 1)})},
       {{"wlan0", "172.16.0.5", ""}}},
      {"loopback address skipped on an ordinary adapter",
       {Up("eth0", {V4(127, 0, 0, 2), Mapped(127, 0, 0, 1), V4(10, 2, 0, 1)})},
       {{"eth0", "10.2.0.1", ""}}},
      {"address without a prefix is not unicast",
       {Up("eth0", {V4(10, 3, 0, 1, false), V4(10, 3, 0, 2)})},
       {{"eth0", "10.3.0.2", ""}}},
      {"no IPv4 address at all", {Up("tun0", {kLinkLocal6})}, {}},
      {"addresses that cannot be read", {unreadable, Up("eth3", {V4(10, 4, 0, 1)})}, {{"eth3", "10.4.0.1", ""}}},
      {"dummy names: exact case, at least five bytes",
       {Up("dummy0", {V4(10, 5, 0, 1)}), Up("dummy", {V4(10, 5, 0, 2)}), Up("dumm", {V4(10, 5, 0, 3)}),
        Up("Dummy1", {V4(10, 5, 0, 4)})},
       {{"dumm", "10.5.0.3", ""}, {"Dummy1", "10.5.0.4", ""}}},
      {"system order kept",
       {Up("b", {V4(1, 1, 1, 1)}), loopback, Up("a", {V4(2, 2, 2, 2)}, {0, 0, 0, 0, 0, 1})},
       {{"b", "1.1.1.1", ""}, {"a", "2.2.2.2", "00:00:00:00:00:01"}}},
      {"Windows names: friendly, non-ASCII",
       {Up("Ethernet 2", {V4(10, 6, 0, 1)}), Up("WLAN \xe6\x97\xa0\xe7\xba\xbf", {V4(10, 6, 0, 2)})},  // 无线
       {{"Ethernet 2", "10.6.0.1", ""}, {"WLAN \xe6\x97\xa0\xe7\xba\xbf", "10.6.0.2", ""}}},
  };
}

TEST(SelectInterfaces, AppliesTheSelectionRules) {
  for (const auto& c : SelectCases()) {
    const auto selected = SelectInterfaces(c.adapters);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(selected.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      EXPECT_EQ(selected[i].Name, c.expected[i].Name) << c.what;
      EXPECT_EQ(selected[i].Ip, c.expected[i].Ip) << c.what;
      EXPECT_EQ(selected[i].Mac, c.expected[i].Mac) << c.what;
    }
  }
}

// Comparing the dumped text, not parsed values, is what checks the key order. It also shows that
// an adapter without a hardware address keeps its "mac" key with an empty string.
TEST(InterfaceInfo, JsonKeysAreNameIpMacInOrder) {
  EXPECT_EQ(ToJson(InterfaceInfo{"eth0", "10.0.0.2", ""}).dump(), R"({"name":"eth0","ip":"10.0.0.2","mac":""})");
}

}  // namespace
}  // namespace orv::platform
