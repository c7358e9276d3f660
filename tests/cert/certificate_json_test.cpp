// The JSON form the page receives, with times in the PC's time zone (set through TZ here).
#include <gtest/gtest.h>

#include <climits>

#include "cert_fixtures.h"
#include "certificate.h"
#include "posix_fixtures.h"

namespace orv::service {
namespace {

using test::Bytes;
using test::ProtoWriter;

std::expected<NebulaCertificateDetails, std::string> ParseDetails(const ProtoWriter& details) {
  return ParseCertificatePem(test::NebulaPem(test::CertificateWith(details).bytes()));
}

TEST(Certificate, MinimalCertificateHasEmptyListsAndNoIssuer) {
  ProtoWriter details;
  details.Bytes(7, Bytes(32, 0));
  auto cert = ParseDetails(details);
  ASSERT_TRUE(cert) << cert.error();
  test::ScopedTimeZone zone("UTC");
  auto json = ToJson(*cert);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->dump(),
            R"({"Name":"","Ips":[],"Subnets":[],"Groups":[],"NotBefore":"1970-01-01T00:00:00Z",)"
            R"("NotAfter":"1970-01-01T00:00:00Z","PublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
            R"("IsCA":false,"Issuer":""})");
}

TEST(Certificate, JsonFormKeepsFieldOrderAndEncodings) {
  auto cert = ParseDetails(test::ValidDetails());
  ASSERT_TRUE(cert) << cert.error();
  test::ScopedTimeZone zone("Asia/Shanghai");
  auto json = ToJson(*cert);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->dump(),
            R"({"Name":"laptop","Ips":["10.1.2.3/16"],"Subnets":["192.168.1.0/24"],"Groups":["clients"],)"
            R"("NotBefore":"2023-11-15T06:13:20+08:00","NotAfter":"2027-01-15T16:00:00+08:00",)"
            R"("PublicKey":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=","IsCA":false,"Issuer":"01fe"})");
}

// Certificate times as the page sees them, in the zone the PC is set to.
TEST(Certificate, TimesInTheLocalZone) {
  const struct {
    const char* zone;
    std::int64_t time;
    const char* text;  // nullptr: the year is out of range
  } cases[] = {
      {"UTC", 1'700'000'000, "2023-11-14T22:13:20Z"},
      {"Asia/Shanghai", 1'700'000'000, "2023-11-15T06:13:20+08:00"},
      {"America/New_York", 1'700'000'000, "2023-11-14T17:13:20-05:00"},
      {"America/New_York", 1'690'000'000, "2023-07-22T00:26:40-04:00"},  // daylight saving time
      {"Asia/Kolkata", 1'700'000'000, "2023-11-15T03:43:20+05:30"},
      {"America/St_Johns", 1'700'000'000, "2023-11-14T18:43:20-03:30"},
      {"Europe/London", 1'700'000'000, "2023-11-14T22:13:20Z"},  // offset zero outside UTC itself
      {"UTC", -1, "1969-12-31T23:59:59Z"},
      // Shanghai kept local mean time (+08:05:43) until 1901; RFC 3339 has no seconds in offsets, so
      // the offset is cut to whole minutes and the clock follows it, keeping the instant exact.
      {"Asia/Shanghai", -2'208'988'800, "1900-01-01T08:05:00+08:05"},
      // The years 0 to 9999, measured in the local zone.
      {"UTC", -62'167'219'200, "0000-01-01T00:00:00Z"},
      {"UTC", 253'402'300'799, "9999-12-31T23:59:59Z"},
      {"UTC", 253'402'300'800, nullptr},
      {"UTC", -62'167'219'201, nullptr},
      {"Asia/Shanghai", 253'402'300'799, nullptr},
      {"America/New_York", -62'167'219'200, nullptr},
      {"UTC", LLONG_MAX, nullptr},
      {"UTC", LLONG_MIN, nullptr},
  };
  for (const auto& c : cases) {
    ProtoWriter details;
    details.Varint(5, 0).Varint(6, static_cast<std::uint64_t>(c.time)).Bytes(7, Bytes(32, 0));
    auto cert = ParseDetails(details);
    ASSERT_TRUE(cert) << cert.error();
    test::ScopedTimeZone zone(c.zone);
    auto json = ToJson(*cert);
    if (c.text == nullptr) {
      ASSERT_FALSE(json) << c.zone << ' ' << c.time;
      EXPECT_EQ(json.error(), "NotAfter: year outside of range [0,9999]");
    } else {
      ASSERT_TRUE(json) << c.zone << ' ' << c.time << ": " << json.error();
      EXPECT_EQ((*json)["NotAfter"], c.text) << c.zone << ' ' << c.time;
    }
  }
}

}  // namespace
}  // namespace orv::service
