/*
 * Feeds hand-built certificates to the parser and compares the fields, the JSON form or the exact
 * error text with what is expected. Most inputs start as protobuf fields, are wrapped as PEM and,
 * for the configuration tests, placed in YAML or a file, so each layer can be broken on its own.
 * Tables of cases carry a name or value that is printed on failure. The tests share no state.
 */
#include "certificate.h"

#include <gtest/gtest.h>

#include <climits>

#include "cert_fixtures.h"

namespace orv::service {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using test::Bytes;
using test::Ip;
using test::NebulaPem;
using test::ProtoWriter;
using test::ValidDetails;

// For tests that are about the details alone: the outer message and the PEM banner are always well
// formed here, so an error comes from the details.
std::expected<NebulaCertificateDetails, std::string> ParseDetails(const ProtoWriter& details) {
  return ParseCertificatePem(NebulaPem(test::CertificateWith(details).bytes()));
}

// One malformed input per error text, in the order the checks are made; where an input breaks several
// rules, the earlier check wins.
TEST(Certificate, ErrorsInCheckOrder) {
  // Also placed behind a block with another label below, to show that the first block decides and
  // a later good one is not searched for.
  const std::string valid = NebulaPem(test::CertificateWith(ValidDetails()).bytes());
  ProtoWriter withoutDetails;
  withoutDetails.Bytes(2, Bytes(64, 1));
  ProtoWriter oddIps = ValidDetails();
  // ValidDetails already holds one address and mask in field 2, so a single further value makes
  // three.
  oddIps.Unpacked(2, {Ip(10, 1, 2, 4)});
  ProtoWriter oddSubnets = ValidDetails();
  oddSubnets.Packed(3, {Ip(10, 2, 0, 0)});
  // Breaks both lists at once; the table expects the Ips error, which shows that Ips are checked
  // before Subnets.
  ProtoWriter bothOdd = oddIps;
  bothOdd.Packed(3, {Ip(10, 2, 0, 0)});
  ProtoWriter shortKey = ValidDetails();
  // The later value of a single field wins, so this replaces the valid 32-byte key.
  shortKey.Bytes(7, Bytes(31, 7));
  ProtoWriter oddSubnetsShortKey = oddSubnets;
  oddSubnetsShortKey.Bytes(7, Bytes(31, 7));
  ProtoWriter noKey;
  noKey.String(1, "laptop");
  ProtoWriter badUtf8Name = ValidDetails();
  // The byte 0xff never occurs in UTF-8, so this name is rejected although a good one came before
  // it.
  badUtf8Name.Bytes(1, Bytes{'a', 0xff});

  // The short byte lists are protobuf by hand. 0x0a opens field 1 with a length: 0x0a 0x05 0x0a
  // promises five bytes and has one. In 0x0a 0x02 0x10 0x80 the outer length fits, but inside it
  // 0x80 says that another varint byte follows and none does. 0x08 0x01 is field 1 as a varint,
  // which does not count as details, whereas 0x0a 0x00 is details that are present but empty, so
  // the check goes on to the missing key.
  const struct {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"empty text", "", "input did not contain a valid PEM encoded block"},
      {"a file name instead of PEM", "/etc/nebula/host.crt", "input did not contain a valid PEM encoded block"},
      {"begin line only", "-----BEGIN NEBULA CERTIFICATE-----\n", "input did not contain a valid PEM encoded block"},
      {"another block first", test::Pem("CERTIFICATE", Bytes{1, 2, 3}) + valid,
       "bytes did not contain a proper nebula certificate banner"},
      {"label in lower case", test::Pem("nebula certificate", Bytes{1}),
       "bytes did not contain a proper nebula certificate banner"},
      {"empty content", NebulaPem({}), "nil byte array"},
      {"broken protobuf", NebulaPem({0x0a, 0x05, 0x0a}), "protobuf: truncated length-delimited field"},
      {"broken protobuf inside the details", NebulaPem({0x0a, 0x02, 0x10, 0x80}), "protobuf: truncated varint"},
      {"no details", NebulaPem(withoutDetails.bytes()), "encoded Details was nil"},
      {"details as a varint are no details", NebulaPem({0x08, 0x01}), "encoded Details was nil"},
      {"three values in Ips", NebulaPem(test::CertificateWith(oddIps).bytes()),
       "encoded IPs should be in pairs, an odd number was found"},
      {"odd Ips and odd Subnets", NebulaPem(test::CertificateWith(bothOdd).bytes()),
       "encoded IPs should be in pairs, an odd number was found"},
      {"odd Subnets", NebulaPem(test::CertificateWith(oddSubnets).bytes()),
       "encoded Subnets should be in pairs, an odd number was found"},
      {"odd Subnets and a short key", NebulaPem(test::CertificateWith(oddSubnetsShortKey).bytes()),
       "encoded Subnets should be in pairs, an odd number was found"},
      {"31-byte key", NebulaPem(test::CertificateWith(shortKey).bytes()), "Public key was fewer than 32 bytes; 31"},
      {"empty details", NebulaPem({0x0a, 0x00}), "Public key was fewer than 32 bytes; 0"},
      {"no key", NebulaPem(test::CertificateWith(noKey).bytes()), "Public key was fewer than 32 bytes; 0"},
      {"name not UTF-8", NebulaPem(test::CertificateWith(badUtf8Name).bytes()),
       "protobuf: string field contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto details = ParseCertificatePem(c.pem);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(details) << c.name;
    EXPECT_EQ(details.error(), c.error) << c.name;
  }
}

TEST(Certificate, ReadsEveryFieldOfAHandBuiltP256Certificate) {
  // nebula-cert of this generation cannot make P256 certificates, so this one is written by hand.
  Bytes key(65, 0x11);
  key[0] = 0x04;  // uncompressed point
  ProtoWriter details;
  // Field 2 and field 3 list an address followed by its mask, so four values give two entries.
  // Field 4 is repeated once per group, and field 100 is unknown and must not disturb the rest.
  details.String(1, "nas-研发")
      .Packed(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), Ip(10, 7, 0, 9), Ip(255, 0, 255, 0)})
      .Packed(3, {Ip(192, 168, 0, 0), Ip(255, 255, 255, 255), Ip(0, 0, 0, 0), Ip(0, 0, 0, 0)})
      .String(4, "nas")
      .String(4, "admins")
      .Varint(5, 1'700'000'000)
      .Varint(6, 1'800'000'000)
      .Bytes(7, key)
      .Varint(8, 1)
      .Bytes(9, Bytes{0x00, 0x0a, 0xff})
      .Varint(100, 1);

  auto cert = ParseDetails(details);
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->Name, "nas-研发");
  EXPECT_EQ(cert->Ips, (std::vector<std::string>{"10.1.2.3/16", "10.7.0.9/ff00ff00"}));
  EXPECT_EQ(cert->Subnets, (std::vector<std::string>{"192.168.0.0/32", "0.0.0.0/0"}));
  EXPECT_EQ(cert->Groups, (std::vector<std::string>{"nas", "admins"}));
  EXPECT_EQ(cert->NotBefore, sys_seconds{seconds{1'700'000'000}});
  EXPECT_EQ(cert->NotAfter, sys_seconds{seconds{1'800'000'000}});
  // The parser sets a lower limit of 32 bytes, not an exact length, so a 65-byte key is kept
  // whole.
  EXPECT_EQ(cert->PublicKey, key);
  EXPECT_TRUE(cert->IsCA);
  // Two hex digits per byte, with leading zeros kept: 00 0a ff.
  EXPECT_EQ(cert->Issuer, "000aff");
}

TEST(Certificate, AddressTexts) {
  const struct {
    std::uint32_t address, mask;
    const char* text;
  } cases[] = {
      {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), "10.1.2.3/16"},  // host bits kept as stored
      {Ip(10, 1, 2, 3), Ip(255, 0, 255, 0), "10.1.2.3/ff00ff00"},
      {Ip(10, 1, 2, 3), Ip(255, 255, 255, 255), "10.1.2.3/32"},
      {Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), "0.0.0.0/0"},
      {Ip(255, 255, 255, 255), Ip(128, 0, 0, 0), "255.255.255.255/1"},
      {Ip(1, 2, 3, 4), Ip(255, 255, 255, 254), "1.2.3.4/31"},
      {Ip(1, 2, 3, 4), Ip(0, 0, 0, 1), "1.2.3.4/00000001"},
      {Ip(1, 2, 3, 4), Ip(127, 255, 255, 255), "1.2.3.4/7fffffff"},
  };
  for (const auto& c : cases) {
    ProtoWriter details = ValidDetails();
    // ValidDetails already has one subnet, so the pair under test becomes the second entry, at
    // index 1.
    details.Unpacked(3, {c.address, c.mask});
    auto cert = ParseDetails(details);
    ASSERT_TRUE(cert) << cert.error();
    // Stops the test before index 1 is read from a list that is too short.
    ASSERT_EQ(cert->Subnets.size(), 2u);
    EXPECT_EQ(cert->Subnets[1], c.text);
  }
}

TEST(Certificate, PackedUnpackedAndMixedEncodingsReadTheSame) {
  // Builds details from just the key the parser insists on and whatever `encode` adds, so the Ips
  // come from the encoding under test alone.
  auto withIps = [](auto encode) {
    ProtoWriter details;
    details.Bytes(7, Bytes(32, 1));
    encode(details);
    auto cert = ParseDetails(details);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a list. On failure the empty list also fails the comparison below.
    EXPECT_TRUE(cert) << cert.error();
    return cert ? cert->Ips : std::vector<std::string>{};
  };
  const std::vector<std::string> expected{"10.1.2.3/16", "10.1.9.9/24"};
  EXPECT_EQ(withIps([](ProtoWriter& d) {
              d.Packed(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), Ip(10, 1, 9, 9), Ip(255, 255, 255, 0)});
            }),
            expected);
  EXPECT_EQ(withIps([](ProtoWriter& d) {
              d.Unpacked(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), Ip(10, 1, 9, 9), Ip(255, 255, 255, 0)});
            }),
            expected);
  // A pair may even be split across the two encodings; only the total count has to be even.
  EXPECT_EQ(withIps([](ProtoWriter& d) {
              // One value, then two, then one: joined in the order written they make four, the
              // same two pairs as above.
              d.Packed(2, {Ip(10, 1, 2, 3)})
                  .Unpacked(2, {Ip(255, 255, 0, 0), Ip(10, 1, 9, 9)})
                  .Packed(2, {Ip(255, 255, 255, 0)});
            }),
            expected);
}

TEST(Certificate, UnknownFieldsAndUnexpectedWireTypesAreSkipped) {
  // The reference: the same known fields with nothing added.
  const auto plain = ParseDetails(ValidDetails());
  ASSERT_TRUE(plain) << plain.error();

  // Unknown fields stand between the known ones, and known numbers with a wrong wire type come
  // after the proper values. Were one of those read, it would replace or extend a good value and
  // show up in the comparison. The group holds a field 1 as well, which would change the name if
  // the parser looked inside instead of skipping to the group's end.
  ProtoWriter details;
  details.Varint(50, 1)
      .String(1, "laptop")
      .Fixed64(51, 2)
      .Packed(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0)})
      .StartGroup(52)
      .String(1, "inside a group the field numbers are not the details'")
      .EndGroup(52)
      .Packed(3, {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0)})
      .Fixed32(53, 3)
      .String(4, "clients")
      .Varint(5, 1'700'000'000)
      .Varint(6, 1'800'000'000)
      .Bytes(7, Bytes(32, 0xab))
      .Bytes(9, Bytes{0x01, 0xfe})
      .Varint(1, 99)  // Name with the wrong wire type
      .Fixed32(7, 1)  // PublicKey with the wrong wire type
      .String(5, "not a time")
      .Fixed64(2, 1)  // Ips as fixed64: not an encoding of a uint32 list
      .Bytes(101, Bytes{1, 2, 3});
  ProtoWriter certificate;
  // The same at the outer level: unknown fields 3 and 4 around the details, and field 2 once more
  // as a varint.
  certificate.Fixed32(3, 1).Message(1, details).StartGroup(4).EndGroup(4).Bytes(2, Bytes(64, 9)).Varint(2, 5);

  auto cert = ParseCertificatePem(NebulaPem(certificate.bytes()));
  ASSERT_TRUE(cert) << cert.error();
  // Comparing the JSON covers the fields in one go. Both sides are formatted in the same time
  // zone, so the result does not depend on which one the machine uses.
  EXPECT_EQ(ToJson(*cert), ToJson(*plain));
}

TEST(Certificate, DetailsSentInTwoPartsAreMerged) {
  ProtoWriter first;
  // This part alone has the key and the second alone has field 8, so neither can supply the
  // expected result by itself.
  first.String(1, "old name").Packed(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0)}).String(4, "a").Bytes(7, Bytes(32, 1));
  ProtoWriter second;
  second.String(1, "laptop").Packed(2, {Ip(10, 1, 2, 4), Ip(255, 255, 0, 0)}).String(4, "b").Varint(8, 1);
  ProtoWriter certificate;
  // Another field stands between the two parts, so they are merged even when they are not
  // adjacent.
  certificate.Message(1, first).Bytes(2, Bytes(64, 0)).Message(1, second);

  auto cert = ParseCertificatePem(NebulaPem(certificate.bytes()));
  ASSERT_TRUE(cert) << cert.error();
  // A single field takes its later value, lists are joined in order, and what the second part
  // leaves out stays as the first part set it.
  EXPECT_EQ(cert->Name, "laptop");
  EXPECT_EQ(cert->Ips, (std::vector<std::string>{"10.1.2.3/16", "10.1.2.4/16"}));
  EXPECT_EQ(cert->Groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cert->PublicKey, Bytes(32, 1));
  EXPECT_TRUE(cert->IsCA);
}

TEST(Certificate, ValidityBoundariesCountAsValid) {
  // Filled in directly, without parsing, since only the two times matter here.
  NebulaCertificateDetails cert;
  cert.NotBefore = sys_seconds{seconds{1000}};
  cert.NotAfter = sys_seconds{seconds{2000}};
  using std::chrono::nanoseconds;
  // The time since the epoch as seconds plus nanoseconds. The cast is needed because the system
  // clock may tick more coarsely than a nanosecond, and such a conversion is not made implicitly.
  const auto at = [](std::int64_t s, std::int64_t ns = 0) {
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds{s} + nanoseconds{ns})};
  };
  // Both ends belong to the valid span. The bounds are whole seconds but the clock is finer:
  // cutting the current time to seconds would turn 2000 s and 1 ns into 2000 and wrongly count it
  // as inside.
  const struct {
    const char* name;
    std::chrono::system_clock::time_point now;
    bool outside;
  } cases[] = {
      {"a second before NotBefore", at(999), true},
      {"just before NotBefore", at(999, 999'999'999), true},
      {"at NotBefore", at(1000), false},
      {"inside", at(1500, 5), false},
      {"at NotAfter", at(2000), false},
      {"just after NotAfter", at(2000, 1), true},
      {"a second after NotAfter", at(2001), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOutsideValidity(cert, c.now), c.outside) << c.name;

  // Validity bounds far beyond what the clock can hold must not wrap around.
  cert.NotBefore = sys_seconds{seconds{LLONG_MIN}};
  // With a clock that ticks in nanoseconds, turning this bound into clock ticks would multiply it
  // by a billion, far beyond 64 bits. The comparison has to manage without that.
  cert.NotAfter = sys_seconds{seconds{LLONG_MAX}};
  EXPECT_FALSE(IsOutsideValidity(cert, std::chrono::system_clock::now()));
  // Now the start lies in the far future, so the certificate is not valid yet; a wrapped value
  // could look like a time in the past.
  cert.NotBefore = sys_seconds{seconds{LLONG_MAX}};
  EXPECT_TRUE(IsOutsideValidity(cert, std::chrono::system_clock::now()));
}

TEST(Certificate, ConfigurationFileShapes) {
  const std::string pem = NebulaPem(test::CertificateWith(ValidDetails()).bytes());
  std::string quoted;  // the PEM as a double-quoted YAML string with \n escapes
  // In a double-quoted YAML string a plain line break is folded into a space, which would ruin the
  // PEM lines, so each is written as an escape.
  for (char c : pem) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::string crlf;
  // Changes the whole configuration, so the line ends inside the PEM block and those of the YAML
  // around it both become CR LF.
  for (char c : test::AgentConfig(pem)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  // Three outcomes. A missing or null entry counts as empty text, so the complaint comes from the
  // PEM step, as it does for text that is not PEM, such as 42. An entry of the wrong kind is
  // reported with the place where that value starts, counted from 1: in "  cert: [a]" the list
  // opens at column 9. For broken YAML just the start of the message is given, because the rest is
  // the library's own wording.
  const struct {
    const char* name;
    std::string yaml;
    const char* error;  // nullptr: the certificate is read; else the error, or its start for yaml-cpp's own
  } cases[] = {
      {"realistic agent configuration", test::AgentConfig(pem), nullptr},
      {"with Windows line ends", crlf, nullptr},
      {"double-quoted string", "pki:\n  cert: \"" + quoted + "\"\n", nullptr},
      {"empty file", "", "input did not contain a valid PEM encoded block"},
      {"comment only", "# nothing yet\n", "input did not contain a valid PEM encoded block"},
      {"no pki", "tun:\n  dev: nebula1\n", "input did not contain a valid PEM encoded block"},
      {"pki without value", "pki:\n", "input did not contain a valid PEM encoded block"},
      {"pki without cert", "pki:\n  ca: x\n", "input did not contain a valid PEM encoded block"},
      {"cert null", "pki:\n  cert: ~\n", "input did not contain a valid PEM encoded block"},
      {"cert holds a file name", "pki:\n  cert: /etc/nebula/host.crt\n",
       "input did not contain a valid PEM encoded block"},
      {"cert holds a number", "pki:\n  cert: 42\n", "input did not contain a valid PEM encoded block"},
      {"cert is a mapping", "pki:\n  cert:\n    path: /x\n",
       "yaml-cpp: error at line 3, column 5: \"cert\" is not a string"},
      {"cert is a list", "pki:\n  cert: [a]\n", "yaml-cpp: error at line 2, column 9: \"cert\" is not a string"},
      {"pki is text", "pki: yes\n", "yaml-cpp: error at line 1, column 6: \"pki\" is not a mapping"},
      {"pki is a list", "pki:\n  - cert\n", "yaml-cpp: error at line 2, column 3: \"pki\" is not a mapping"},
      {"top level is a list", "- pki\n", "yaml-cpp: error at line 1, column 1: the configuration is not a mapping"},
      {"top level is text", "nebula\n", "yaml-cpp: error at line 1, column 1: the configuration is not a mapping"},
      {"not YAML", "pki: {cert: \"abc\n", "yaml-cpp: error at line "},
      {"bad indentation", "pki:\n  cert: a\n bad: b\n", "yaml-cpp: error at line "},
  };
  // Read straight from the PEM, so the good cases show that the YAML around it changes nothing.
  const auto expected = ParseCertificatePem(pem);
  ASSERT_TRUE(expected) << expected.error();
  for (const auto& c : cases) {
    auto cert = ReadCertificateYaml(c.yaml);
    if (c.error == nullptr) {
      ASSERT_TRUE(cert) << c.name << ": " << cert.error();
      EXPECT_EQ(ToJson(*cert), ToJson(*expected)) << c.name;
    } else {
      ASSERT_FALSE(cert) << c.name;
      // Compares the beginning only, which lets the last two rows leave out the position and the
      // library's text.
      EXPECT_TRUE(cert.error().starts_with(c.error)) << c.name << ": " << cert.error();
    }
  }
}

TEST(Certificate, FileSystemErrors) {
  test::TempDir dir;
  // The same path serves twice: first while no file is there, later with a configuration written
  // to it.
  const auto missing = dir / "nebula.yml";
  auto cert = ReadCertificateFile(missing);
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error(), "open " + missing.string() + ": No such file or directory");

  // A folder in place of a file: the expected text names the read, not the open, as the step that
  // fails.
  cert = ReadCertificateFile(dir.path());
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error(), "read " + dir.path().string() + ": Is a directory");

  test::WriteFile(missing, test::AgentConfig(NebulaPem(test::CertificateWith(ValidDetails()).bytes())));
  // Taken after writing and before the certificate is read, so the last check shows that reading
  // leaves the file's bytes as they were.
  const std::string before = test::ReadFile(missing);
  cert = ReadCertificateFile(missing);
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->Name, "laptop");
  EXPECT_EQ(test::ReadFile(missing), before);
}

}  // namespace
}  // namespace orv::service
